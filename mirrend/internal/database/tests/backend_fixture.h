#pragma once
// A store whose session points at the stand-in backend on a loopback port,
// with a shared workspace in which another user can make changes.

#include "mirr/database/database.h"
#include "mirr/database/objects.h"
#include "mirr/grpc_client/connection.h"
#include "object_helpers.h"
#include "standin/backend/backend.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace synctest {

using namespace storetest;
using namespace objtest;
namespace db = mirr::database;

inline std::string NewId() { return srvc::records::UUID::New().String(); }

class BackendStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The client is reset before the backend starts and again before it stops, so connection state
    // does not pass from one test's backend to the next.
    mirr::grpc_client::ResetForTesting();
    backend_ = std::make_unique<standin::backend::Backend>();
    ASSERT_TRUE(backend_->Start().ok());
    auto ws = backend_->CreateSharedWorkspace("Shared");
    ASSERT_TRUE(ws.ok());
    ws_ = *ws;
    session_.GrpcAPI = backend_->GrpcUrl();
    session_.API = backend_->HttpUrl();
    mirr::session::Sessions().Update(session_, [&](auto& d) { d.Token = backend_->User().token; });
    SetOffline(session_, false);
  }
  void TearDown() override {
    mirr::grpc_client::ResetForTesting();
    backend_->Stop();
    StoreTest::TearDown();
  }

  // Sets the mode before opening the store and leaves it set afterwards; Offline does the same.
  db::Store Online() {
    SetOffline(session_, false);
    return MustOpen(ws_);
  }
  db::Store Offline() {
    SetOffline(session_, true);
    return MustOpen(ws_);
  }
  // Another user's batch on the backend.
  template <class... Ms>
  void TheyApply(const Ms&... commands) {
    // The commands go out as one batch of pointers to the caller's arguments. A failed ASSERT
    // leaves only this helper, and the calling test runs on.
    auto r = backend_->AnotherUser().UpdateObjects(ws_, {&commands...});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  std::optional<core::Object> Remote(const std::string& id) { return backend_->Data().FindObject(ws_, id); }
  // offline_flags of the row, or -1 without a row.
  int64_t Marks(const std::string& id) {
    RawDb raw(StorePath(ws_));
    auto v = raw.One("SELECT offline_flags FROM local_objects WHERE id = '" + id + "'");
    // -1 keeps a missing row apart from a row without marks, which gives 0.
    return v == "<none>" ? -1 : std::stoll(v);
  }
  // The column text goes into the SELECT as it is, so an SQL expression works as well as a name.
  std::string Column(const std::string& id, const std::string& column) {
    RawDb raw(StorePath(ws_));
    return raw.One("SELECT " + column + " FROM local_objects WHERE id = '" + id + "'");
  }
  int64_t SyncTime(const db::Store& store) {
    // Stays -1 when the read fails, which the EXPECT reports too.
    int64_t w = -1;
    EXPECT_TRUE(store.conn()
                    ->Run([&](db::Sql& sql) -> srvc::base::Status {
                      auto r = db::GetObjectSyncTime(sql);
                      if (!r.ok()) return r.error();
                      w = *r;
                      return srvc::base::Status::Ok();
                    })
                    .ok());
    return w;
  }
  // The sync_at of each recorded SearchStream request; empty when no search reached the backend.
  std::vector<int64_t> SearchMarks() {
    std::vector<int64_t> out;
    for (const auto& c : backend_->Calls().Calls("/core.ObjectService/SearchStream")) {
      out.push_back(c.RequestAs<core::SearchStreamObjectsRequest>()->sync_at());
    }
    return out;
  }

  std::unique_ptr<standin::backend::Backend> backend_;
  std::string ws_;
};

}  // namespace synctest
