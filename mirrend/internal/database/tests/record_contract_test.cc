// What the compiler holds of the store: the record trait that the batch
// machine and the replay are written against, and the views a store handle
// gives (a const handle only reads; a handle about to go gives none).

#include "../record_kinds.h"
#include "../replay.h"
#include "mirr/database/database.h"
#include "object_helpers.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace db = mirr::database;
using namespace storetest;
using namespace objtest;

namespace {

// ---- The record trait.

// A kind that lacks one of the four members of a pushed kind.
struct WithoutColumns {
  using Row = db::LocalEvent;
  static constexpr db::PushTable kTable = db::PushTable::kEvents;
  static Row Read(const SQLite::Statement& q) { return db::ReadEvent(q); }
};

template <class R>
concept LocalBatchOf = requires {
  typename db::LocalBatch<R>;
};
template <class R>
concept ReplayOf = requires(const db::Store& store, typename R::Row row) {
  db::ReplayRow<R>(store, row);
};
template <class R>
concept PushOf = requires(const db::Store& store, const db::PushTexts& texts) {
  db::PushPending<R>(store, texts, [](const auto&) { return srvc::base::Status::Ok(); });
};

static_assert(db::StoreRecord<db::ObjectRecord> && db::StoreRecord<db::DocumentRecord>);
static_assert(db::PushedRecord<db::EventRecord> && !db::StoreRecord<db::EventRecord>);
static_assert(!db::PushedRecord<WithoutColumns>);
// The templates refuse a kind that lacks a member at their constraint.
static_assert(LocalBatchOf<db::ObjectRecord> && !LocalBatchOf<db::EventRecord>);
static_assert(ReplayOf<db::DocumentRecord> && !ReplayOf<db::EventRecord>);
static_assert(PushOf<db::EventRecord> && !PushOf<WithoutColumns>);

// ---- The views.

template <class S>
concept GivesObjects = requires(S&& s) {
  std::forward<S>(s).objects();
};
template <class S>
concept GivesDocuments = requires(S&& s) {
  std::forward<S>(s).documents();
};
template <class S>
concept GivesEvents = requires(S&& s) {
  std::forward<S>(s).events();
};
template <class S>
concept GivesFiles = requires(S&& s) {
  std::forward<S>(s).files();
};

// A handle that is about to go gives no view: it would outlive the handle.
static_assert(GivesObjects<db::Store&> && GivesObjects<const db::Store&>);
static_assert(!GivesObjects<db::Store> && !GivesObjects<const db::Store>);
static_assert(GivesDocuments<db::Store&> && !GivesDocuments<db::Store> && !GivesDocuments<const db::Store>);
static_assert(GivesEvents<db::Store&> && !GivesEvents<db::Store> && !GivesEvents<const db::Store>);
static_assert(GivesFiles<db::Store&> && !GivesFiles<db::Store> && !GivesFiles<const db::Store&>);

// A copy of the view a handle gives (its const dropped, as `auto` does).
template <class S>
using ObjectsCopy = std::remove_cvref_t<decltype(std::declval<S>().objects())>;
template <class S>
using DocumentsCopy = std::remove_cvref_t<decltype(std::declval<S>().documents())>;
template <class S>
using EventsCopy = std::remove_cvref_t<decltype(std::declval<S>().events())>;

template <class V>
concept WritesObjects = requires(V v, const db::Commands& commands) {
  v.Update(commands, false);
};
template <class V>
concept WritesDocuments = requires(V v, const db::Commands& commands) {
  v.Update("repo", commands);
};
template <class V>
concept WritesEvents = requires(V v, const std::vector<core::Event>& events) {
  v.Create(events);
};

// Only a mutable handle writes, and no copy of a const handle's view can.
static_assert(WritesObjects<ObjectsCopy<db::Store&>> && !WritesObjects<ObjectsCopy<const db::Store&>>);
static_assert(WritesDocuments<DocumentsCopy<db::Store&>> && !WritesDocuments<DocumentsCopy<const db::Store&>>);
static_assert(WritesEvents<EventsCopy<db::Store&>> && !WritesEvents<EventsCopy<const db::Store&>>);
static_assert(!std::is_constructible_v<db::Objects, const db::Store&>);
static_assert(!std::is_constructible_v<db::Documents, const db::Store&>);
static_assert(!std::is_constructible_v<db::Events, const db::Store&>);
static_assert(!std::is_constructible_v<db::Files, const db::Store&>);

const std::string kA = "00000000-0000-4000-8000-00000000000a";
const std::string kB = "00000000-0000-4000-8000-00000000000b";
const std::string kD = "00000000-0000-4000-8000-00000000000d";
const std::string kBUpper = "00000000-0000-4000-8000-00000000000B";

class RecordContractTest : public StoreTest {};

// What a const handle's views read is what the mutable handle wrote.
TEST_F(RecordContractTest, AConstHandleReadsWhatTheStoreHolds) {
  db::Store store = MustOpen(db::kLocalOnlyWorkspace);
  ASSERT_TRUE(store.objects().Create({Obj(kA, "note.1", "/a")}).ok());
  ASSERT_TRUE(store.documents().Create("r1", {Doc(kD, kA, "text")}).ok());
  core::Event event;
  event.set_id(kB);
  event.set_subject_id(kA);
  event.set_source_id(kA);
  event.set_kind("viewed");
  ASSERT_TRUE(store.events().Create({event}).ok());

  const db::Store& reader = store;
  auto object = reader.objects().Get(kA);
  ASSERT_TRUE(object.ok());
  EXPECT_FALSE(object->deleted());
  EXPECT_EQ(object->kind(), "note.1");
  mirrend::SearchObjectsRequest::Filters filters;
  filters.add_kinds("note.1");
  auto found = reader.objects().Search(filters);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(Ids(*found), std::set<std::string>{kA});
  auto document = reader.documents().Get("r1", kD);
  ASSERT_TRUE(document.ok());
  EXPECT_EQ(document->content_data(), "text");
  auto events = reader.events().Query(srvc::records::UUID(), {"viewed"}, {}, {});
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().id(), kB);
}

// The commands of a batch, recognised the one way the store has: the set
// commands name the fields an online answer must not bring back (under the
// record's canonical id, whatever spelling the command used), and only a
// create that names no id gets one before the batch is sent. Anything else
// (another kind's command, a value that does not decode) is no command.
TEST_F(RecordContractTest, CommandsAreRecognisedOnce) {
  google::protobuf::Any undecodable;
  srvc::pb::PackInto(SetTags(kB, {{"k", "v"}}), &undecodable);
  undecodable.set_value("\xff\xff\xff");
  core::Object unnamed = Obj("", "note.1", "/u");
  const auto commands =
      Batch(Create(Obj(kA, "note.1", "/a")), SetProps(kB, "{}"), Create(unnamed), SetTags(kBUpper, {{"k", "v"}}),
            SetResource(kA, "/b"), Delete(kD), SetContent(kD, "x"), core::CreateObjectCommand());
  auto sent = db::WithCreateIDs<db::ObjectRecord>(commands);
  sent.Add()->CopyFrom(undecodable);

  EXPECT_EQ(db::SupersededFlags<db::ObjectRecord>(sent),
            (std::map<std::string, int64_t>{{kA, db::kOfflineObjectSetResource},
                                            {kB, db::kOfflineObjectSetProps | db::kOfflineObjectSetTags}}));
  EXPECT_EQ(db::SupersededFlags<db::DocumentRecord>(sent),
            (std::map<std::string, int64_t>{{kD, db::kOfflineDocumentSetContent}}));

  ASSERT_EQ(sent.size(), commands.size() + 1);
  for (int i = 0; i < commands.size(); ++i) {
    auto create = db::CommandOf<core::CreateObjectCommand>(sent[i]);
    if (i == 2) {
      ASSERT_TRUE(create.has_value());
      EXPECT_TRUE(srvc::records::UUID::Parse(create->object().id()).ok()) << create->object().id();
      create->mutable_object()->clear_id();
      EXPECT_EQ(create->object().SerializeAsString(), unnamed.SerializeAsString());
    } else {
      EXPECT_EQ(sent[i].SerializeAsString(), commands[i].SerializeAsString()) << i;
    }
  }
  EXPECT_FALSE(db::CommandOf<core::SetObjectTagsCommand>(undecodable).has_value());
  EXPECT_FALSE(db::CommandOf<core::SetObjectPropsCommand>(sent[3]).has_value());
}

}  // namespace
