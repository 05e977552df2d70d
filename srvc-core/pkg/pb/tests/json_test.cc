// The plain record JSON form and proto3 JSON decoding.

#include "srvc/pb/json.h"
#include "srvc/pb/any.h"

#include "core/access.pb.h"
#include "core/changes.pb.h"
#include "core/documents.pb.h"
#include "core/objects.pb.h"
#include "core/system_messages.pb.h"
#include "core/users.pb.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Each case builds its message through a function, because the cases use different message types
// and share only the abstract Message.
struct EncodeCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* json;
};

TEST(PlainJson, Encode) {
  const EncodeCase cases[] = {
      {"new record", [] { return std::make_unique<core::AccessRule>(); }, "{}"},
      {"level 0 is left out",
       [] {
         auto m = std::make_unique<core::AccessRule>();
         m->set_negate(true);
         // A plain proto3 number does not record that it was set, so an explicit 0 encodes like a
         // field never touched.
         m->set_level(0);
         return m;
       },
       R"({"negate":true})"},
      {"declaration order, uint32 as number",
       [] {
         auto m = std::make_unique<core::AccessRule>();
         // The setters run in another order than the expected text, which follows the schema's
         // declaration. The key is "class"; the underscore exists only in the C++ accessor, as
         // class is a keyword.
         m->set_permissions(6);
         m->set_level(65535);
         m->set_principal("p");
         m->set_class_(1);
         return m;
       },
       R"({"principal":"p","class":1,"level":65535,"permissions":6})"},
      {"64-bit numbers as numbers, bytes as Base64, sorted map keys",
       [] {
         auto m = std::make_unique<core::Object>();
         m->set_id("o");
         (*m->mutable_tags())["b"] = "2";
         (*m->mutable_tags())["a"] = "1";
         // props_data is a bytes field, so even text that is JSON itself is not embedded: the two
         // bytes of "{}" become "e30=".
         m->set_props_data("{}");
         m->set_created_at(1700000000);
         // 2^53 + 1, the first whole number that a double cannot hold. It would come out as ...992
         // if the encoder went through floating point.
         m->set_synced_at(9007199254740993);
         m->set_revision(-3);
         return m;
       },
       R"({"id":"o","tags":{"a":"1","b":"2"},"props_data":"e30=","created_at":1700000000,)"
       R"("synced_at":9007199254740993,"revision":-3})"},
      {"uint64 beyond int64",
       [] {
         auto m = std::make_unique<core::User>();
         // 2^64 - 1 would print as -1 if it were handled as a signed number.
         m->set_flags(18446744073709551615u);
         return m;
       },
       R"({"flags":18446744073709551615})"},
      {"enum field as number",
       [] {
         auto m = std::make_unique<core::ProgressEvent>();
         m->set_kind(core::ProgressEvent::TOKEN_EXPIRED);
         return m;
       },
       R"({"kind":2})"},
      {"field name kept as the schema writes it",
       [] {
         auto m = std::make_unique<core::UserSettings>();
         // protoc lowers the case of the accessor, while the key keeps the capitals of the schema.
         m->set_enableofflinementionemails(true);
         return m;
       },
       R"({"enableOfflineMentionEmails":true})"},
      {"present empty message is an object, absent one is left out",
       [] {
         auto m = std::make_unique<core::User>();
         // Calling mutable_profile is enough to make the field present, though nothing in it is
         // set.
         m->mutable_profile();
         return m;
       },
       R"({"profile":{}})"},
      {"Any as type_url and Base64 value",
       [] {
         auto m = std::make_unique<core::ChangeNotificationMessage>();
         core::ProgressEvent offline;
         // OFFLINE has the number 1, so the packed event is the two bytes 08 01, which is "CAE="
         // in Base64. The Any is written as its two plain fields and its content is not expanded.
         offline.set_kind(core::ProgressEvent::OFFLINE);
         *m->add_changes() = srvc::pb::Pack(offline);
         return m;
       },
       R"({"changes":[{"type_url":"type.googleapis.com/core.ProgressEvent","value":"CAE="}]})"},
      {"text escapes",
       [] {
         auto m = std::make_unique<core::UserProfile>();
         m->set_first_name("a\"b\\c\n\x01é");
         // The byte FF cannot occur in UTF-8, so the replacement character stands in for it and
         // the output stays valid JSON.
         m->set_last_name(std::string("\xff", 1));
         return m;
       },
       "{\"first_name\":\"a\\\"b\\\\c\\n\\u0001é\",\"last_name\":\"\\ufffd\"}"},
      {"map entry with a zero value is still written",
       [] {
         // Leaving out zeros applies to fields, not to map entries: the key "a" carries
         // information even when its value is 0.
         auto m = std::make_unique<core::ChangeNotificationRequest_SyncTimes>();
         (*m->mutable_repo_sync())["a"] = 0;
         return m;
       },
       R"({"repo_sync":{"a":0}})"},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    auto json = srvc::pb::EncodePlainJson(*m);
    ASSERT_TRUE(json.ok()) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

// The change stream's request as the WebSocket gateway receives it: one
// workspace with objects synced to 17, no events and one empty repository.
TEST(PlainJson, ChangeStreamRequestExample) {
  core::ChangeNotificationRequest request;
  // Indexing the map creates the entry, so the reference can be filled in place.
  auto& times = (*request.mutable_workspace_sync())["6f1c1f3e-8a55-4c8e-9d55-2b7a3c6d9e10"];
  times.set_object_sync(17);
  (*times.mutable_repo_sync())["notes"] = 0;
  auto json = srvc::pb::EncodePlainJson(request);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      *json,
      R"({"workspace_sync":{"6f1c1f3e-8a55-4c8e-9d55-2b7a3c6d9e10":{"object_sync":17,"repo_sync":{"notes":0}}}})");

  core::ChangeNotificationRequest back;
  // The entry "notes" with value 0 has to survive as well, since a missing key would make the two
  // requests differ.
  ASSERT_TRUE(srvc::pb::DecodePlainJson(*json, &back).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(back, request));
}

TEST(PlainJson, RoundTripKeepsEveryField) {
  core::Object object;
  object.set_id("o");
  object.set_kind("file.1");
  object.set_resource("a/b");
  (*object.mutable_tags())["k"] = "v";
  auto* rule = object.add_access();
  rule->set_principal("p");
  rule->set_level(65535);
  rule->set_negate(true);
  object.add_access();  // an all-zero rule survives as {}
  // The length is given because the value starts with a NUL byte, at which a C string would end.
  object.set_props_data(std::string("\x00\xff{}", 4));
  object.set_created_at(-1);
  // The two extremes of int64 show that no value is narrowed on the way.
  object.set_synced_at(INT64_MAX);
  object.set_revision(INT64_MIN);
  object.set_deleted(true);
  core::UpdateObjectsRequest update;
  update.set_workspace_id("w");
  *update.add_commands() = srvc::pb::Pack(object);
  update.set_serializable(true);

  auto json = srvc::pb::EncodePlainJson(update);
  ASSERT_TRUE(json.ok());
  core::UpdateObjectsRequest back;
  auto status = srvc::pb::DecodePlainJson(*json, &back);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_TRUE(MessageDifferencer::Equals(back, update));
  core::Object inner;
  // The object travels inside the update as a packed Any, so it is unpacked to compare the record
  // itself.
  ASSERT_TRUE(srvc::pb::UnpackTo(back.commands(0), &inner).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(inner, object));
}

// A case with ok set to false has no check: the loop in the test demands a cleared record for it
// instead.
struct DecodeCase {
  const char* name;
  const char* json;
  bool ok;
  std::function<void(const core::Document&)> check;
};

TEST(PlainJson, Decode) {
  const DecodeCase cases[] = {
      {"exact key", R"({"object_id":"o","revision":3})", true,
       [](const core::Document& d) {
         EXPECT_EQ(d.object_id(), "o");
         EXPECT_EQ(d.revision(), 3);
       }},
      {"key differing in letter case", R"({"OBJECT_ID":"o","Deleted":true})", true,
       [](const core::Document& d) {
         // Only letter case is ignored. "OBJECT_ID" finds object_id, but "objectId" in the next
         // case lacks the underscore and counts as an unknown key.
         EXPECT_EQ(d.object_id(), "o");
         EXPECT_TRUE(d.deleted());
       }},
      {"lower camel case is not the field name", R"({"objectId":"o","contentData":"e30="})", true,
       [](const core::Document& d) { EXPECT_EQ(d.ByteSizeLong(), 0u); }},
      {"unknown keys are skipped", R"({"nope":[1,{"x":null}],"id":"d"})", true,
       [](const core::Document& d) { EXPECT_EQ(d.id(), "d"); }},
      {"null leaves the zero value", R"({"id":null,"access":null,"revision":null})", true,
       [](const core::Document& d) { EXPECT_EQ(d.ByteSizeLong(), 0u); }},
      {"top-level null is an empty record", "null", true,
       [](const core::Document& d) { EXPECT_EQ(d.ByteSizeLong(), 0u); }},
      {"bytes from Base64", R"({"content_data":"eyJhIjoxfQ=="})", true,
       [](const core::Document& d) { EXPECT_EQ(d.content_data(), R"({"a":1})"); }},
      {"nested list of records", R"({"access":[{"principal":"p","level":65535},{}]})", true,
       [](const core::Document& d) {
         ASSERT_EQ(d.access_size(), 2);
         EXPECT_EQ(d.access(0).level(), 65535u);
         // An empty object still adds an element to the list, one with all fields at their
         // defaults.
         EXPECT_EQ(d.access(1).ByteSizeLong(), 0u);
       }},
      {"largest int64", R"({"synced_at":9223372036854775807,"created_at":-9223372036854775808})", true,
       [](const core::Document& d) {
         // Both ends of the range decode exactly; 9223372036854775808, one more than the maximum,
         // is refused further down.
         EXPECT_EQ(d.synced_at(), INT64_MAX);
         EXPECT_EQ(d.created_at(), INT64_MIN);
       }},
      {"int64 given as a string", R"({"synced_at":"17"})", false, nullptr},
      {"int64 beyond its range", R"({"synced_at":9223372036854775808})", false, nullptr},
      {"number with a fraction for an integer", R"({"revision":1.5})", false, nullptr},
      {"number with an exponent for an integer", R"({"revision":1e2})", false, nullptr},
      {"string given as a number", R"({"id":5})", false, nullptr},
      {"bool given as a number", R"({"deleted":1})", false, nullptr},
      {"bytes that are not Base64", R"({"content_data":"not base64!"})", false, nullptr},
      {"bytes without padding", R"({"content_data":"e30"})", false, nullptr},
      {"list given as an object", R"({"access":{"principal":"p"}})", false, nullptr},
      {"record given as text", R"({"access":["p"]})", false, nullptr},
      {"error deep inside", R"({"access":[{"level":-1}]})", false, nullptr},
      {"top level not an object", R"([{"id":"d"}])", false, nullptr},
      {"malformed JSON", R"({"id":"d")", false, nullptr},
      {"trailing data", R"({"id":"d"} {})", false, nullptr},
  };
  for (const auto& c : cases) {
    core::Document d;
    // Decoding replaces the record and does not merge into it. This id has to be gone afterwards,
    // even for the input null or one that is refused.
    d.set_id("stale");
    auto status = srvc::pb::DecodePlainJson(c.json, &d);
    EXPECT_EQ(status.ok(), c.ok) << c.name << (status.ok() ? "" : ": " + status.error().Text());
    if (c.ok && c.check) {
      c.check(d);
    }
    if (!c.ok) {
      // A size of zero means that no field is set. In the case "error deep inside" the list had
      // already been entered when -1 was met, and nothing of it may remain.
      EXPECT_EQ(d.ByteSizeLong(), 0u) << c.name << ": a failed decode leaves the record cleared";
    }
  }
}

// Two fields whose names differ only in letter case: a key takes the field
// of its exact name, and only a key without one falls back to the first
// field (in declaration order) that matches regardless of case.
TEST(PlainJson, ExactKeyMatchWinsOverCaseInsensitive) {
  // The type is described in code at run time, so the generated classes need no such odd message.
  google::protobuf::FileDescriptorProto file;
  file.set_name("casing_test.proto");
  // proto3 refuses such names, so the type is built as proto2.
  file.set_syntax("proto2");
  auto* type = file.add_message_type();
  type->set_name("Casing");
  const char* names[] = {"mode", "Mode"};
  for (int i = 0; i < 2; ++i) {
    auto* f = type->add_field();
    f->set_name(names[i]);
    f->set_number(i + 1);
    f->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  }
  // Pool, factory and message are declared in the order of their dependence and destroyed in
  // reverse: the message needs the factory's prototype, and both need the pool's descriptors.
  google::protobuf::DescriptorPool pool;
  const auto* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<Message> m(factory.GetPrototype(built->message_type(0))->New());
  const auto* lower = built->message_type(0)->field(0);
  const auto* upper = built->message_type(0)->field(1);

  // "Mode" matches the second field exactly and sets it to "a". "MODE" matches neither exactly, so
  // it goes to the first declared field, mode, and must not overwrite "a".
  ASSERT_TRUE(srvc::pb::DecodePlainJson(R"({"Mode":"a","MODE":"b"})", m.get()).ok());
  EXPECT_EQ(m->GetReflection()->GetString(*m, upper), "a");
  EXPECT_EQ(m->GetReflection()->GetString(*m, lower), "b");

  auto json = srvc::pb::EncodePlainJson(*m);
  ASSERT_TRUE(json.ok());
  // The order is that of the declaration, not that of the input, where Mode came first.
  EXPECT_EQ(*json, R"({"mode":"b","Mode":"a"})");
}

TEST(PlainJson, DecodeChecksTheFieldsOwnRange) {
  // level is a uint32: 4294967295 is its maximum, and one more must be refused instead of wrapping
  // to 0.
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"level":4294967295})", true},
      {R"({"level":4294967296})", false},
      {R"({"level":-1})", false},
  };
  for (const auto& c : cases) {
    core::AccessRule rule;
    EXPECT_EQ(srvc::pb::DecodePlainJson(c.json, &rule).ok(), c.ok) << c.json;
  }
  // The plain form takes enums as numbers only, so the name "OFFLINE" is refused. 2147483648 is
  // 2^31, one beyond what an enum's int32 can hold.
  struct EnumCase {
    const char* json;
    bool ok;
    int kind;
  } enums[] = {
      {R"({"kind":1})", true, 1},
      {R"({"kind":7})", true, 7},  // open enum: unnamed numbers are kept
      {R"({"kind":"OFFLINE"})", false, 0},
      {R"({"kind":2147483648})", false, 0},
  };
  for (const auto& c : enums) {
    core::ProgressEvent event;
    EXPECT_EQ(srvc::pb::DecodePlainJson(c.json, &event).ok(), c.ok) << c.json;
    // Checked for refused input too, where kind has to be left at 0.
    EXPECT_EQ(event.kind(), c.kind) << c.json;
  }
}

TEST(PlainJson, AccessRuleLists) {
  google::protobuf::RepeatedPtrField<core::AccessRule> rules;
  auto empty = srvc::pb::EncodePlainJsonList(rules);
  ASSERT_TRUE(empty.ok());
  // A list without elements is written as "[]", not as null, although the decoder takes null for
  // an empty list.
  EXPECT_EQ(*empty, "[]");

  auto* a = rules.Add();
  a->set_principal("g");
  a->set_class_(2);
  a->set_permissions(3);
  rules.Add()->set_negate(true);
  auto json = srvc::pb::EncodePlainJsonList(rules);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"([{"principal":"g","class":2,"permissions":3},{"negate":true}])");

  google::protobuf::RepeatedPtrField<core::AccessRule> back;
  ASSERT_TRUE(srvc::pb::DecodePlainJsonList(*json, &back).ok());
  ASSERT_EQ(back.size(), 2);
  EXPECT_TRUE(MessageDifferencer::Equals(back[0], rules[0]));
  EXPECT_TRUE(back[1].negate());

  // The list still holds the two decoded rules here, so a size of 0 shows that null empties it.
  EXPECT_TRUE(srvc::pb::DecodePlainJsonList("null", &back).ok());
  EXPECT_EQ(back.size(), 0);
  // Gives the failing decode something to clear; on a list already empty the size check would
  // prove nothing.
  back.Add();
  EXPECT_FALSE(srvc::pb::DecodePlainJsonList(R"({"principal":"g"})", &back).ok());
  EXPECT_EQ(back.size(), 0);
  // The first element is valid and the second is not. The list ends up empty, so a caller never
  // sees the part before the error.
  EXPECT_FALSE(srvc::pb::DecodePlainJsonList(R"([{"principal":"g"},{"level":"x"}])", &back).ok());
  EXPECT_EQ(back.size(), 0);
}

TEST(ProtoJson, AcceptsJsonAndSchemaNames) {
  core::SearchStreamDocumentsRequest a, b;
  // JSON names and schema names may be mixed in one message, and an int64 may be a string, the
  // form in which the proto3 mapping writes it. The plain decoder refuses that string.
  ASSERT_TRUE(srvc::pb::DecodeProtoJson(R"({"workspaceId":"w","syncAt":"17","repo_name":"r"})", &a).ok());
  EXPECT_EQ(a.workspace_id(), "w");
  EXPECT_EQ(a.sync_at(), 17);
  EXPECT_EQ(a.repo_name(), "r");
  ASSERT_TRUE(srvc::pb::DecodeProtoJson(R"({"workspace_id":"w","sync_at":17})", &b).ok());
  EXPECT_EQ(b.workspace_id(), "w");
  EXPECT_EQ(b.sync_at(), 17);
}

TEST(ProtoJson, UnknownKeyFailsTheDecode) {
  core::SearchStreamDocumentsRequest r;
  // The opposite of the plain decoder, which skips keys it does not know.
  auto status = srvc::pb::DecodeProtoJson(R"({"workspaceId":"w","colour":"red"})", &r);
  ASSERT_FALSE(status.ok());
  // workspaceId was valid and stood before the unknown key, yet it is not kept.
  EXPECT_EQ(r.ByteSizeLong(), 0u);
}

TEST(ProtoJson, ResolvesAnyThroughTheRegistry) {
  core::ChangeNotificationMessage msg;
  // "@type" names the packed message and its fields stand beside it, unlike the plain form with
  // type_url and Base64. Enum names and int64 strings inside it follow the proto3 mapping as well.
  auto status = srvc::pb::DecodeProtoJson(
      R"({"changes":[{"@type":"type.googleapis.com/core.ProgressEvent","kind":"TOKEN_EXPIRED"},)"
      R"({"@type":"type.googleapis.com/core.ObjectChange","workspaceId":"w","objects":[{"id":"o","syncedAt":"5"}]}]})",
      &msg);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  ASSERT_EQ(msg.changes_size(), 2);
  core::ProgressEvent event;
  // The decoder has turned the fields into packed bytes, so the ordinary unpacking reads them.
  ASSERT_TRUE(srvc::pb::UnpackTo(msg.changes(0), &event).ok());
  EXPECT_EQ(event.kind(), core::ProgressEvent::TOKEN_EXPIRED);
  core::ObjectChange change;
  ASSERT_TRUE(srvc::pb::UnpackTo(msg.changes(1), &change).ok());
  EXPECT_EQ(change.objects(0).synced_at(), 5);

  // A type that the registry does not know cannot be converted to bytes, so the whole decode
  // fails.
  EXPECT_FALSE(srvc::pb::DecodeProtoJson(R"({"changes":[{"@type":"type.googleapis.com/core.Nope"}]})", &msg).ok());
}

}  // namespace

namespace {

// Nesting deep enough to overflow a recursive reader, with a key after it.
TEST(PlainJson, DeepNestingFailsCleanly) {
  // A reader that calls itself once per level would need 100000 stack frames.
  const size_t depth = 100000;
  struct Case {
    std::string name, json;
  };
  // The brackets balance in each text, so depth is the reason to refuse it, not broken syntax. The
  // cases take different ways through the decoder: skipping an unknown key with lists, reading a
  // known field, and skipping nested objects.
  const Case cases[] = {
      {"unknown key", "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"id\":\"a\"}"},
      {"known field", "{\"object\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"id\":\"a\"}"},
      {"objects", "{\"x\":" +
                      [&] {
                        std::string s;
                        // Gives {"k":{"k":...1...}}: as many openings as there are closing braces
                        // after the innermost 1.
                        for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
                        s += "1";
                        s += std::string(depth, '}');
                        return s;
                      }() +
                      ",\"id\":\"a\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::CreateObjectCommand cmd;
    // Filled beforehand so that the size check below shows the failed decode clearing the record.
    cmd.mutable_object()->set_id("kept?");
    auto s = srvc::pb::DecodePlainJson(c.json, &cmd);
    ASSERT_FALSE(s.ok());
    // For the known field a list is also the wrong kind of value, but the error has to name the
    // depth.
    EXPECT_NE(s.error().Text().find("nested too deeply"), std::string::npos) << s.error().Text();
    EXPECT_EQ(cmd.ByteSizeLong(), 0u);
    google::protobuf::RepeatedPtrField<core::CreateObjectCommand> list;
    // The list decoder has to hold the same limit for the records inside it.
    EXPECT_FALSE(srvc::pb::DecodePlainJsonList("[" + c.json + "]", &list).ok());
  }
  // Ordinary nesting still decodes.
  core::CreateObjectCommand ok;
  // Four nested lists under an unknown key are skipped, and the known field beside them is still
  // read.
  ASSERT_TRUE(srvc::pb::DecodePlainJson(R"({"object":{"id":"a","tags":{"k":"v"}},"x":[[[[1]]]]})", &ok).ok());
  EXPECT_EQ(ok.object().id(), "a");
}

}  // namespace
