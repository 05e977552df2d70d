// Events in the store: local writes and queries, and their sync with the
// stand-in backend.
#include "backend_fixture.h"
#include "mirr/database/events.h"

#include <gtest/gtest.h>

using namespace synctest;
using grpc::StatusCode;

namespace {

const char* kCreate = "/core.EventService/Create";
const char* kSearchEvents = "/core.EventService/Search";

// Builds an event with a fixed source id and creation time, so events differ only in what a test
// passes in. synced_at is not set and stays 0 until a backend gives it a value.
core::Event Ev(const std::string& id, const std::string& subject, const std::string& kind, const std::string& action,
               const std::map<std::string, std::string>& tags = {}, const std::string& data = "") {
  core::Event e;
  e.set_id(id);
  e.set_subject_id(subject);
  e.set_source_id("0f0f0f0f-0000-4000-8000-000000000000");
  e.set_kind(kind);
  e.set_action(action);
  for (const auto& [k, v] : tags) (*e.mutable_tags())[k] = v;
  e.set_data(data);
  e.set_created_at(1700000000);
  return e;
}

class EventStoreTest : public BackendStoreTest {
 protected:
  // Reads the mark straight from the store's file, past the store's own queries. 1 is a row still
  // to be pushed, 0 a row with nothing pending, and -1 stands for no row at all, so a test can
  // tell "synced" from "gone". The id is pasted into the SQL and must hold no quote.
  int64_t EventMarks(const std::string& id) {
    RawDb raw(StorePath(ws_));
    auto v = raw.One("SELECT offline_flags FROM local_events WHERE id = '" + id + "'");
    return v == "<none>" ? -1 : std::stoll(v);
  }
};

TEST_F(EventStoreTest, QueriesSelectBySubjectKindActionAndTags) {
  auto store = Offline();
  const std::string s1 = NewId(), s2 = NewId();
  const std::string e1 = NewId(), e2 = NewId(), e3 = NewId();
  // The tag value is stored with a composed e-acute; the last case below asks for it as e plus a
  // combining accent.
  auto created = store.events().Create({Ev(e1, s1, "comment", "add", {{"mood", "caf\u00e9"}}),
                                        Ev(e2, s1, "comment", "remove"), Ev(e3, s2, "view", "open")});
  ASSERT_TRUE(created.ok()) << created.error().Text();
  struct Case {
    const char* name;
    srvc::records::UUID subject;
    std::vector<std::string> kinds, actions;
    std::map<std::string, std::string> tags;
    std::set<std::string> want;
  };
  // An empty filter restricts nothing, and the entries of one list are alternatives: the actions
  // "add" and "open" find e1 and e3. "Comment" with a capital matches neither comment event, which
  // leaves only e3 through "view".
  const Case cases[] = {
      {"everything", srvc::records::UUID(), {}, {}, {}, {e1, e2, e3}},
      {"one subject", *srvc::records::UUID::Parse(s1), {}, {}, {}, {e1, e2}},
      {"kinds compare exactly", srvc::records::UUID(), {"Comment", "view"}, {}, {}, {e3}},
      {"actions", srvc::records::UUID(), {}, {"add", "open"}, {}, {e1, e3}},
      {"decomposed tag finds the composed one", srvc::records::UUID(), {}, {}, {{"mood", "cafe\u0301"}}, {e1}},
  };
  for (const auto& c : cases) {
    auto found = store.events().Query(c.subject, c.kinds, c.actions, c.tags);
    ASSERT_TRUE(found.ok()) << c.name;
    std::set<std::string> ids;
    // Collected in a set, so the order in which the query answers does not matter.
    for (const auto& e : *found) ids.insert(e.id());
    EXPECT_EQ(ids, c.want) << c.name;
  }
  // A subject id that is no UUID is refused before anything is stored.
  auto bad = store.events().Create({Ev(NewId(), "subject", "k", "a")});
  ASSERT_FALSE(bad.ok());
  // The 7 is the length of the word "subject".
  EXPECT_EQ(bad.error().Text(), "invalid UUID length: 7");
}

TEST_F(EventStoreTest, DataIsStoredByteForByte) {
  auto store = Offline();
  const std::string subject = NewId();
  // Text that a parse and rewrite as JSON could alter or refuse: 1.50 could come back as 1.5, 007
  // is no valid JSON number, and 1e3 could turn into 1000.
  const std::vector<std::string> payloads = {"1.50", "007", "1e3", "{\"a\":1.50}", "not json", ""};
  std::vector<core::Event> events;
  for (const auto& p : payloads) events.push_back(Ev(NewId(), subject, "k", "a", {}, p));
  ASSERT_TRUE(store.events().Create(events).ok());
  auto found = store.events().Query(srvc::records::UUID(), {}, {}, {});
  ASSERT_TRUE(found.ok());
  // Matched by id, since all these events share one creation time and their order says nothing.
  std::map<std::string, std::string> by_id;
  for (const auto& e : *found) by_id[e.id()] = e.data();
  for (size_t i = 0; i < events.size(); ++i) {
    // The one exception to byte for byte: empty data is read back as the text null.
    EXPECT_EQ(by_id[events[i].id()], payloads[i].empty() ? "null" : payloads[i]) << payloads[i];
  }
}

TEST_F(EventStoreTest, OfflineCreatesArePushedOnceAndRemoteCopiesClearTheMark) {
  const std::string subject = NewId(), mine = NewId(), other = NewId();
  auto offline = Offline();
  ASSERT_TRUE(
      offline.events().Create({Ev(mine, subject, "comment", "add", {}, "1.50"), Ev(other, subject, "k", "a")}).ok());
  EXPECT_EQ(EventMarks(mine), 1);

  // The backend gets `other` from elsewhere: the pulled copy replaces the
  // pending row and clears its mark.
  core::CreateEventsRequest request;
  request.set_workspace_id(ws_);
  *request.add_events() = Ev(other, subject, "k", "remote");
  core::CreateEventsResponse response;
  ASSERT_TRUE(backend_->AnotherUser().Call(&standin::backend::State::CreateEvents, request, &response).ok());
  auto online = Online();
  // The pull has to come before the push: it clears the mark of `other`, which leaves `mine` as
  // the only row to send.
  auto pulled = online.events().Pull(false);
  ASSERT_TRUE(pulled.ok()) << pulled.error().Text();
  EXPECT_EQ(EventMarks(other), 0);
  EXPECT_EQ(EventMarks(mine), 1);

  backend_->Calls().Clear();
  ASSERT_TRUE(online.events().Push().ok());
  // The second push finds no marked row, so the count below stays at one call.
  ASSERT_TRUE(online.events().Push().ok());
  EXPECT_EQ(backend_->Calls().Count(kCreate), 1u);
  EXPECT_EQ(EventMarks(mine), 0);
  auto remote = backend_->Calls().Calls(kCreate)[0].RequestAs<core::CreateEventsRequest>();
  EXPECT_EQ(remote->events(0).data(), "1.50");

  // Online creates go to the backend and come back with its sync mark.
  const std::string third = NewId();
  auto created = online.events().Create({Ev(third, subject, "k", "a")});
  ASSERT_TRUE(created.ok());
  // Ev leaves synced_at at 0, so a value above 0 shows that the answer carries the backend's mark
  // and not just the event passed in.
  EXPECT_GT((*created)[0].synced_at(), 0);
  EXPECT_EQ(EventMarks(third), 0);
}

TEST_F(EventStoreTest, ACleanPullKeepsPendingRowsAndSurvivesARefusal) {
  const std::string subject = NewId(), synced = NewId(), pending = NewId(), stale = NewId();
  auto online = Online();
  ASSERT_TRUE(online.events().Create({Ev(synced, subject, "k", "a")}).ok());
  {
    // Two rows the backend does not know: `pending` was never synced and has mark 1, `stale` looks
    // synced (synced_at 3, mark 0). Only the mark may decide which of them a clean pull keeps.
    RawDb raw(StorePath(ws_));
    raw.Exec(
        "INSERT INTO local_events (id, subject_id, source_id, kind, action, tags, access, created_at, synced_at, "
        "offline_flags) VALUES ('" +
        pending + "', '" + subject + "', '" + subject + "', 'k', 'a', '', '', 1, 0, 1), ('" + stale + "', '" + subject +
        "', '" + subject + "', 'k', 'a', '', '', 1, 3, 0)");
  }
  backend_->Faults().FailNext(kSearchEvents, grpc::Status(StatusCode::PERMISSION_DENIED, "no"));
  ASSERT_FALSE(online.events().Pull(true).ok());
  EXPECT_EQ(EventMarks(stale), 0);  // a refused pull empties nothing

  // Drops the refused search from the record, so that entry 0 below is the request of the second
  // pull.
  backend_->Calls().Clear();
  auto pulled = online.events().Pull(true);
  ASSERT_TRUE(pulled.ok()) << pulled.error().Text();
  // A clean pull asks from the very beginning, although the store already holds rows with a
  // synced_at above 0.
  EXPECT_EQ(backend_->Calls().Calls(kSearchEvents)[0].RequestAs<core::SearchEventsRequest>()->sync_at(), 0);
  // `stale` goes because the backend does not list it, `pending` stays because of its mark, and
  // `synced` is there with nothing pending.
  EXPECT_EQ(EventMarks(stale), -1);
  EXPECT_EQ(EventMarks(pending), 1);
  EXPECT_EQ(EventMarks(synced), 0);

  // An incremental pull with nothing newer stores nothing.
  auto again = online.events().Pull(false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());

  // The local-only store keeps its events to itself.
  auto local = MustOpen(db::kLocalOnlyWorkspace);
  ASSERT_TRUE(local.events().Create({Ev(NewId(), subject, "k", "a")}).ok());
  // Push and pull are both refused with an error here, not passed over as a success with nothing
  // to do.
  EXPECT_EQ(local.events().Push().error().Code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(local.events().Pull(true).error().Code(), StatusCode::FAILED_PRECONDITION);
  ASSERT_TRUE(local.events().Drop().ok());
  // Counted in the file itself: Drop removes the rows but leaves the table in place, or this query
  // would fail.
  EXPECT_EQ(RawDb(StorePath(db::kLocalOnlyWorkspace)).One("SELECT COUNT(*) FROM local_events"), "0");
}

}  // namespace
