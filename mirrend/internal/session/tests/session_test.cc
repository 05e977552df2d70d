/*
 * Pins down the session key format, the copy and sharing rules of the session map, and the two
 * process-wide objects, the registry and the client id. The map tests each build a local
 * SessionDataMap, so no entry carries over from one test to another. One of them runs four reader
 * threads against a writer to check the locking.
 */
#include "mirr/session/session.h"

#include "srvc/records/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using mirr::session::Session;
using mirr::session::SessionData;
using mirr::session::SessionDataMap;

namespace {

// The third and fourth rows expect the same three blanks although one has a client name and a gRPC
// address, which shows that neither field enters the key.
TEST(SessionKey, IsApiThreeBlanksAccount) {
  struct Case {
    Session s;
    std::string want;
  } cases[] = {
      {{"client", "https://api.example", "https://grpc.example", "a@b.c"}, "https://api.example   a@b.c"},
      {{"", "a", "", "b"}, "a   b"},
      {{}, "   "},
      {{"c", "", "g", ""}, "   "},
      {{"", " a ", "", " b "},
       " a "
       "   "
       " b "},  // values are not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.Key(), c.want);
}

// The last expectation guards against a lookup through operator[], which would return the same
// empty record but leave an entry behind.
TEST(SessionDataMap, GetOfUnknownKeyIsZeroAndCreatesNothing) {
  SessionDataMap m;
  SessionData d = m.Get({"c", "api", "g", "acc"});
  EXPECT_TRUE(d.Token.empty());
  EXPECT_FALSE(d.Offline);
  EXPECT_EQ(d.OfflineUser, nullptr);
  EXPECT_TRUE(d.API.empty() && d.GrpcAPI.empty() && d.Account.empty());
  EXPECT_TRUE(m.GetAll().empty());
}

TEST(SessionDataMap, UpdateOfNewKeySeesEmptyRecord) {
  SessionDataMap m;
  // Without this flag the test would still pass if Update never ran its callback, since the checks
  // inside would simply be skipped.
  bool called = false;
  m.Update({"c", "api", "g", "acc"}, [&](SessionData& d) {
    called = true;
    EXPECT_TRUE(d.Token.empty());
    EXPECT_FALSE(d.Offline);
    EXPECT_EQ(d.OfflineUser, nullptr);
    EXPECT_TRUE(d.API.empty() && d.GrpcAPI.empty() && d.Account.empty());
    d.Token = "t";
  });
  EXPECT_TRUE(called);
  auto all = m.GetAll();
  // An assertion and not an expectation, because the next lines dereference begin(), which is
  // undefined for an empty map.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, "api   acc");
  EXPECT_EQ(all.begin()->second.Token, "t");
}

// Both sessions have the key "api   acc", so a write through either one must be visible through
// the other.
TEST(SessionDataMap, SessionsDifferingOnlyOutsideTheKeyShareState) {
  SessionDataMap m;
  Session a{"one", "api", "grpc-1", "acc"};
  Session b{"two", "api", "grpc-2", "acc"};
  m.Update(a, [](SessionData& d) { d.Token = "tok"; });
  EXPECT_EQ(m.Get(b).Token, "tok");
  m.Update(b, [](SessionData& d) { d.Offline = true; });
  EXPECT_TRUE(m.Get(a).Offline);
  EXPECT_EQ(m.GetAll().size(), 1u);
  // A different account is a different session.
  EXPECT_TRUE(m.Get({"one", "api", "grpc-1", "other"}).Token.empty());
}

TEST(SessionDataMap, ReadsAreCopies) {
  SessionDataMap m;
  Session s{"c", "api", "g", "acc"};
  auto user = std::make_shared<srvc::records::User>();
  user->Email = "acc";
  m.Update(s, [&](SessionData& d) {
    d.Token = "t1";
    d.Offline = true;
    d.OfflineUser = user;
  });

  // Copies are tested both ways: changing them must not reach the map, and a later update of the
  // map must not reach them.
  SessionData got = m.Get(s);
  auto all = m.GetAll();
  got.Token = "changed by reader";
  all.begin()->second.Token = "changed by reader too";
  EXPECT_EQ(m.Get(s).Token, "t1");

  m.Update(s, [](SessionData& d) { d.Token = "t2"; });
  EXPECT_EQ(all.begin()->second.Token, "changed by reader too");
  EXPECT_EQ(got.Token, "changed by reader");
  EXPECT_EQ(m.Get(s).Token, "t2");
  // The offline user is shared, not copied: it never changes once stored.
  EXPECT_EQ(m.Get(s).OfflineUser.get(), user.get());
  EXPECT_EQ(m.Get(s).OfflineUser->Email, "acc");
}

TEST(SessionDataMap, EmptyRegistryGetAllIsEmptyAndStaysSo) {
  SessionDataMap m;
  auto before = m.GetAll();
  // A default session is still a usable key, three blanks, and so adds one entry.
  m.Update({}, [](SessionData& d) { d.Token = "x"; });
  EXPECT_TRUE(before.empty());
  EXPECT_EQ(m.GetAll().size(), 1u);
}

// Readers must never observe an update half done.
TEST(SessionDataMap, ConcurrentReadersSeeWholeUpdates) {
  SessionDataMap m;
  Session s{"c", "api", "g", "acc"};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        SessionData d = m.Get(s);
        // Both fields are empty before the first update and equal after each one, so a difference
        // can only be seen between the two assignments.
        if (d.Token != d.Account) ++torn;
        for (const auto& [k, v] : m.GetAll()) {
          if (v.Token != v.Account) ++torn;
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    m.Update(s, [i](SessionData& d) {
      // The length varies, with 63 extra characters at i = 63 and none at i = 64, so that updates
      // also replace the string's storage while readers are copying.
      d.Token = "value-" + std::to_string(i) + std::string(i % 64, 'x');
      d.Account = d.Token;
    });
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Sessions, IsOneProcessWideRegistry) { EXPECT_EQ(&mirr::session::Sessions(), &mirr::session::Sessions()); }

TEST(ClientID, IsOneRandomVersion4UuidPerProcess) {
  const std::string& id = mirr::session::ClientID();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
    }
  }
  // In a UUID's text form, index 14 holds the version digit and index 19 the variant, whose two
  // top bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(mirr::session::ClientID(), id);
}

}  // namespace
