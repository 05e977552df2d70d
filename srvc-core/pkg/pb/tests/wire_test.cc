// Wire form of the backend schema: field numbers with their gaps, unknown
// fields, stream/unary twins, enum text and Any packing.

#include "srvc/pb/any.h"
#include "srvc/pb/convert.h"
#include "srvc/pb/enum_text.h"

#include "core/access.pb.h"
#include "core/account.pb.h"
#include "core/changes.pb.h"
#include "core/documents.pb.h"
#include "core/health.pb.h"
#include "core/invites.pb.h"
#include "core/objects.pb.h"
#include "core/system_messages.pb.h"
#include "core/vfs.pb.h"
#include "core/workspaces.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Encodes a message for the byte comparisons below. A failed encode is recorded as a test failure
// but does not stop the caller, which then compares whatever was written.
std::string Bytes(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// One row of the table below. `make` returns the base class, so a single table can hold requests
// of many types, and `bytes` is the hand-written encoding the row must match in both directions.
struct WireCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  std::string bytes;
};

// Pins the encoding to literal bytes, so renumbering a field fails here even though encoding and
// decoding would still agree with each other. A length-delimited field starts with the tag (number
// << 3) | 2, so field 1 gives 0x0a, field 2 gives 0x12 and field 3 gives 0x1a. A length byte and
// the text follow.
TEST(WireForm, FieldNumbersAndGapsAsDeclared) {
  const WireCase cases[] = {
      {"AcceptInviteRequest has no field 1",
       [] {
         // The tag 0x12 is field 2, followed by length 1 and "w". If the field moved to number 1,
         // the first byte would become 0x0a, as in the RejectInviteRequest row.
         auto m = std::make_unique<core::AcceptInviteRequest>();
         m->set_workspace_id("w");
         return m;
       },
       std::string("\x12\x01w", 3)},
      {"RejectInviteRequest uses field 1",
       [] {
         auto m = std::make_unique<core::RejectInviteRequest>();
         m->set_workspace_id("w");
         return m;
       },
       std::string("\x0a\x01w", 3)},
      {"GetWorkspaceRequest has no field 1",
       [] {
         auto m = std::make_unique<core::GetWorkspaceRequest>();
         m->set_workspace_id("w");
         return m;
       },
       std::string("\x12\x01w", 3)},
      {"DeleteWorkspaceRequest has no field 1",
       [] {
         auto m = std::make_unique<core::DeleteWorkspaceRequest>();
         m->set_workspace_id("w");
         return m;
       },
       std::string("\x12\x01w", 3)},
      {"RemoveWorkspaceInviteRequest uses fields 2 and 3",
       [] {
         // Two fields in ascending number order: 0x12 0x01 "w" for field 2, then 0x1a 0x01 "i" for
         // field 3.
         auto m = std::make_unique<core::RemoveWorkspaceInviteRequest>();
         m->set_workspace_id("w");
         m->set_invite_id("i");
         return m;
       },
       std::string("\x12\x01w\x1a\x01i", 6)},
      {"SetWorkspaceNameRequest has no field 2",
       [] {
         auto m = std::make_unique<core::SetWorkspaceNameRequest>();
         m->set_workspace_id("w");
         m->set_name("n");
         return m;
       },
       std::string("\x0a\x01w\x1a\x01n", 6)},
      {"NO_ACCESS level is three varint bytes",
       [] {
         // The tag 0x18 is field 3 as a varint. 65535 splits into groups of seven bits, lowest
         // first: 127, 127 and 3. The first two carry the continuation bit, which gives 0xff 0xff
         // 0x03.
         auto m = std::make_unique<core::AccessRule>();
         m->set_level(core::AccessRule::NO_ACCESS);
         return m;
       },
       std::string("\x18\xff\xff\x03", 4)},
      {"OWNER level and zero scalars are not written",
       [] {
         // OWNER is 0, and scalars without presence are skipped at their zero value. Setting them
         // explicitly therefore leaves no trace, and a reader cannot tell an OWNER rule from one
         // whose level was never set.
         auto m = std::make_unique<core::AccessRule>();
         m->set_level(core::AccessRule::OWNER);
         m->set_class_(0);
         m->set_negate(false);
         return m;
       },
       std::string()},
      {"MarkSystemMessageRequest with flag NONE and clear false writes only msg_id",
       [] {
         auto m = std::make_unique<core::MarkSystemMessageRequest>();
         m->set_msg_id("m");
         m->set_flag(core::SystemMessage::NONE);
         return m;
       },
       std::string("\x0a\x01m", 3)},
      {"VFSListRequest without recursive holds no field 4",
       [] {
         // The nested path is written as a length-delimited field 3: 0x1a, length 3, then its own
         // encoding 0x0a 0x01 "o". With the five bytes of tags, lengths and "w" before that inner
         // part, the total is eight.
         auto m = std::make_unique<core::VFSListRequest>();
         m->set_workspace_id("w");
         m->mutable_path()->set_object_id("o");
         return m;
       },
       std::string("\x0a\x01w\x1a\x03\x0a\x01o", 8)},
      {"empty requests encode to nothing", [] { return std::make_unique<core::GetVersionRequest>(); }, std::string()},
      {"AccountInviteChangeNotification encodes to nothing",
       [] { return std::make_unique<core::AccountInviteChangeNotification>(); }, std::string()},
  };
  // Each row is checked both ways. Decoding starts from the literal bytes rather than from the
  // encoder's output, so a mistake shared by encoder and decoder cannot hide.
  for (const auto& c : cases) {
    auto m = c.make();
    EXPECT_EQ(Bytes(*m), c.bytes) << c.name;
    // New() creates an empty message of the same concrete type as the row's message, and the
    // caller owns it, hence the unique_ptr.
    auto back = std::unique_ptr<Message>(m->New());
    ASSERT_TRUE(back->ParseFromString(c.bytes)) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(*back, *m)) << c.name;
  }
}

// These fields hold plain unsigned integers, not enum types, so numbers without an enum name must
// pass through untouched. Level 70000 does not fit in 16 bits and permissions 256 does not fit in
// 8, which shows that no narrowing happens at this layer.
TEST(WireForm, ValuesOutsideEnumsTravelUnchanged) {
  core::AccessRule rule;
  rule.set_class_(3);
  rule.set_level(70000);
  rule.set_permissions(256);
  core::AccessRule back;
  ASSERT_TRUE(back.ParseFromString(Bytes(rule)));
  EXPECT_EQ(back.class_(), 3u);
  EXPECT_EQ(back.level(), 70000u);
  EXPECT_EQ(back.permissions(), 256u);
}

TEST(WireForm, UnknownFieldsSurviveDecodeAndEncode) {
  core::RejectInviteRequest known;
  known.set_workspace_id("w");
  // Field 9 as a varint (150) and field 10 as text: neither is declared.
  std::string unknown("\x48\x96\x01\x52\x02hi", 7);
  // Unknown fields are written after the known ones, so placing them last in the input lets the
  // re-encoded message be compared byte for byte.
  std::string bytes = Bytes(known) + unknown;
  core::RejectInviteRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes));
  EXPECT_EQ(decoded.workspace_id(), "w");
  EXPECT_EQ(Bytes(decoded), bytes);
}

// Reading through an unset submessage yields its default instance, so nested getters can be
// chained without a presence check. Presence itself must be asked with has_user(), since the
// values read look the same as those of an empty user.
TEST(WireForm, AccessorsOnAbsentMessagesReadZero) {
  core::GetAccountUserResponse empty;
  EXPECT_FALSE(empty.has_user());
  EXPECT_EQ(empty.user().profile().first_name(), "");
  EXPECT_EQ(empty.user().flags(), 0u);
  core::Workspace ws;
  EXPECT_EQ(ws.metrics().object_count(), 0);
  EXPECT_EQ(ws.metrics().storage_size(), 0);
}

// The fallback of a failed stream search re-decodes the stream request as
// the unary one, so the two must agree field by field.
TEST(StreamTwins, DeclareTheSameFields) {
  const std::pair<const char*, const char*> twins[] = {
      {"core.SearchStreamObjectsRequest", "core.SearchObjectsRequest"},
      {"core.SearchStreamDocumentsRequest", "core.SearchDocumentsRequest"},
  };
  // Looks the types up by name in the descriptors linked into this binary. A name that is not
  // found gives null, which the asserts below stop on before it is dereferenced.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& [stream_name, unary_name] : twins) {
    const auto* stream = pool->FindMessageTypeByName(stream_name);
    const auto* unary = pool->FindMessageTypeByName(unary_name);
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(unary, nullptr);
    // Equal counts together with a match for each stream field mean that the unary message has no
    // extra field either, because numbers are unique within a message.
    ASSERT_EQ(stream->field_count(), unary->field_count()) << stream_name;
    for (int i = 0; i < stream->field_count(); ++i) {
      const auto* a = stream->field(i);
      // Matched by number, not by position, because the number is what links the two encodings.
      // The order of declaration may differ.
      const auto* b = unary->FindFieldByNumber(a->number());
      ASSERT_NE(b, nullptr) << stream_name << " field " << a->number();
      EXPECT_EQ(a->name(), b->name());
      EXPECT_EQ(a->type(), b->type()) << a->name();
      EXPECT_EQ(a->is_repeated(), b->is_repeated()) << a->name();
      EXPECT_EQ(a->is_map(), b->is_map()) << a->name();
    }
  }
}

TEST(StreamTwins, ReDecodeWithAllFields) {
  core::SearchStreamObjectsRequest objects;
  objects.set_workspace_id("2f6d1c2e-0000-4000-8000-000000000001");
  objects.add_kinds("file.1");
  objects.add_kinds("folder.1");
  objects.add_resources("a/b");
  (*objects.mutable_tags())["k1"] = "v1";
  (*objects.mutable_tags())["k2"] = "v2";
  objects.set_access_id("2f6d1c2e-0000-4000-8000-000000000002");
  objects.set_sync_at(17);
  objects.set_max_sync_at(99);
  // Converts by encoding the stream request and decoding those bytes as the unary type, so values
  // arrive only where the field numbers and types agree.
  auto unary = srvc::pb::ConvertRequest<core::SearchObjectsRequest>(objects);
  ASSERT_TRUE(unary.ok()) << unary.error().Text();
  EXPECT_EQ(unary->workspace_id(), objects.workspace_id());
  EXPECT_EQ(unary->kinds_size(), 2);
  EXPECT_EQ(unary->kinds(1), "folder.1");
  EXPECT_EQ(unary->resources(0), "a/b");
  EXPECT_EQ(unary->tags().size(), 2u);
  EXPECT_EQ(unary->tags().at("k2"), "v2");
  EXPECT_EQ(unary->access_id(), objects.access_id());
  EXPECT_EQ(unary->sync_at(), 17);
  EXPECT_EQ(unary->max_sync_at(), 99);
  // A field number that the unary type did not declare would end up among the unknown fields, so
  // an empty set shows that each field sent was recognised.
  EXPECT_TRUE(unary->GetReflection()->GetUnknownFields(*unary).empty());

  // Each map gets a single entry here because the order of map entries in the encoding is not
  // fixed. With two entries, as in the tags above, the byte comparison below could fail on equal
  // messages.
  core::SearchStreamDocumentsRequest docs;
  docs.set_workspace_id("w");
  docs.set_repo_name("notes");
  docs.set_object_id("o");
  (*docs.mutable_tags())["t"] = "1";
  (*docs.mutable_queries())["q"] = "2";
  docs.set_access_id("a");
  docs.set_sync_at(5);
  docs.set_max_sync_at(6);
  auto unary_docs = srvc::pb::ConvertRequest<core::SearchDocumentsRequest>(docs);
  ASSERT_TRUE(unary_docs.ok()) << unary_docs.error().Text();
  // Same bytes both ways means every field arrived.
  EXPECT_EQ(Bytes(*unary_docs), Bytes(docs));
  EXPECT_EQ(unary_docs->queries().at("q"), "2");
  EXPECT_EQ(unary_docs->max_sync_at(), 6);
}

TEST(StreamTwins, UndecodableBytesFailAndLeaveNoRecord) {
  core::SearchStreamObjectsRequest bad;
  bad.set_workspace_id(std::string("\xff\xfe", 2));  // not UTF-8: text fields refuse it on decode
  core::SearchObjectsRequest out;
  // Filled beforehand so that the size check at the end proves the output was cleared on failure,
  // not merely left alone.
  out.set_access_id("stale");
  auto status = srvc::pb::ConvertRequest(bad, &out);
  ASSERT_FALSE(status.ok());
  // rfind with position 0 matches only at the start of the text, so this is a prefix check. The
  // decoder's own message may follow.
  EXPECT_EQ(status.error().Text().rfind("failed to unmarshal request: ", 0), 0u) << status.error().Text();
  EXPECT_EQ(out.ByteSizeLong(), 0u);
}

// A value with an exact enum name gives that name, and any other gives its decimal text. Combined
// bits are not split: permission 3 gives "3", not two names. Signedness has to survive as well:
// 4294967295 must not turn into "-1", while the kind -1 must stay negative.
TEST(EnumText, NamesAndDecimalFallback) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {srvc::pb::EnumText<core::AccessRule_Level>(65535), "NO_ACCESS"},
      {srvc::pb::EnumText<core::AccessRule_Level>(0), "OWNER"},
      {srvc::pb::EnumText<core::AccessRule_Level>(12), "12"},
      {srvc::pb::EnumText<core::AccessRule_Level>(4294967295u), "4294967295"},
      {srvc::pb::EnumText<core::AccessRule_Permission>(3), "3"},
      {srvc::pb::EnumText<core::AccessRule_Permission>(16), "REMOVE"},
      {srvc::pb::EnumText<core::AccessRule_Class>(2), "GROUP"},
      {srvc::pb::EnumText<core::SystemMessage_Flags>(3), "3"},
      {srvc::pb::EnumText<core::SystemMessage_Flags>(4), "DECLINED"},
      {srvc::pb::EnumText<core::ProgressEvent_Kind>(2), "TOKEN_EXPIRED"},
      {srvc::pb::EnumText<core::ProgressEvent_Kind>(-1), "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AnyPacking, PackNamesTheFullType) {
  core::ObjectChange change;
  change.set_workspace_id("w");
  change.add_objects()->set_id("o");
  auto any = srvc::pb::Pack(change);
  EXPECT_EQ(any.type_url(), "type.googleapis.com/core.ObjectChange");
  EXPECT_EQ(any.value(), Bytes(change));

  // A message with no fields set packs to an empty value, so the type URL is the only thing that
  // tells the receiver what arrived.
  auto empty = srvc::pb::Pack(core::AccountInviteChangeNotification());
  EXPECT_EQ(empty.type_url(), "type.googleapis.com/core.AccountInviteChangeNotification");
  EXPECT_TRUE(empty.value().empty());
}

TEST(AnyPacking, UnpackIntoANewRecordByTypeUrl) {
  core::ObjectChange change;
  change.set_workspace_id("w");
  change.add_objects()->set_deleted(true);
  auto any = srvc::pb::Pack(change);
  auto msg = srvc::pb::UnpackNew(any);
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  // The cast succeeds only if UnpackNew built the generated class. A dynamic message with the same
  // descriptor would give null here.
  auto* typed = dynamic_cast<core::ObjectChange*>(msg->get());
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(MessageDifferencer::Equals(*typed, change));

  // Any prefix before the last slash is accepted.
  any.set_type_url("example.com/types/core.ProgressEvent");
  // An empty event encodes to zero bytes, so this also covers unpacking an empty value.
  any.set_value(Bytes(core::ProgressEvent()));
  auto progress = srvc::pb::UnpackNew(any);
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ((*progress)->GetDescriptor()->full_name(), "core.ProgressEvent");
}

// Covers a well-formed URL with an undeclared type, a URL with nothing after the slash, and an
// empty URL. They all give kNotFound, so callers need only one check.
TEST(AnyPacking, UnknownTypeFailsClearly) {
  const char* urls[] = {"type.googleapis.com/core.NoSuchChange", "type.googleapis.com/", ""};
  for (const char* url : urls) {
    google::protobuf::Any any;
    any.set_type_url(url);
    auto msg = srvc::pb::UnpackNew(any);
    ASSERT_FALSE(msg.ok()) << url;
    EXPECT_TRUE(msg.error().Is(srvc::base::kNotFound)) << url;
  }
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/core.NoSuchChange");
  // The error must quote the type name taken from the URL, so that a log line shows which type was
  // not found.
  EXPECT_NE(srvc::pb::UnpackNew(any).error().Text().find("\"core.NoSuchChange\""), std::string::npos);
}

TEST(AnyPacking, UnpackIntoAGivenRecord) {
  core::Object object;
  object.set_id("o");
  object.set_kind("file.1");
  auto any = srvc::pb::Pack(object);

  core::Object out;
  ASSERT_TRUE(srvc::pb::UnpackTo(any, &out).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(out, object));

  // The Any names core.Object while the target is a core.Document. The error names the packed
  // type, and the stale id must be gone so that a caller cannot mistake old content for the
  // result.
  core::Document wrong;
  wrong.set_id("stale");
  auto status = srvc::pb::UnpackTo(any, &wrong);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().Text().find("core.Object"), std::string::npos);
  EXPECT_EQ(wrong.ByteSizeLong(), 0u);

  // A value that is not the wire form of the named type.
  any.set_value(std::string("\x0a\x05o", 3));
  EXPECT_FALSE(srvc::pb::UnpackTo(any, &out).ok());
  EXPECT_FALSE(srvc::pb::UnpackNew(any).ok());
}

}  // namespace
