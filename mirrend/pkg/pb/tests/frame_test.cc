/*
 * Checks the compiled schema and a running server against tables written out by hand. The Schema
 * tests read the generated descriptor pool alone and need no server. Most Frame tests start their
 * own TestServer and look at it from outside, through ReflectionClient or through CallRaw with a
 * full method name, while the plugged handler test also uses generated stubs. The method lists of
 * the Schema tests and the totals of the Frame tests describe the same services, so a method added
 * to a served service changes both.
 */
#include "mirr/pb/frame.h"
#include "srvc/pb/registry.h"
#include "test_server.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirr::pb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using testing::CallRaw;
using testing::TestServer;

// Holds the files compiled into this program, found by name. A lookup gives null for a name that
// was not linked in, which is why the tests assert each result before using it.
const DescriptorPool* Pool() { return DescriptorPool::generated_pool(); }

// --- Reflection client ------------------------------------------------------
// The runtime ships the reflection messages only inside its library, so the
// requests are built through the generated pool by field name.

class ReflectionClient {
 public:
  // Opens one stream that lasts as long as the object, since a ClientContext serves a single call.
  // If either message type is missing from the pool, no stream is opened and ready() stays false;
  // Ask uses the types and the stream without checking them, so test ready() first.
  explicit ReflectionClient(const std::shared_ptr<grpc::Channel>& channel)
      : method_(kMethod, grpc::internal::RpcMethod::BIDI_STREAMING) {
    request_type_ = Pool()->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionRequest");
    response_type_ = Pool()->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionResponse");
    if (request_type_ == nullptr || response_type_ == nullptr) return;
    stream_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
        channel.get(), method_, &context_));
  }
  ~ReflectionClient() {
    if (!stream_) return;
    // Closing the writing side tells the server that no more questions come. The loop then reads
    // what is left until the server ends the stream, and only after that can Finish collect the
    // status without waiting on unread messages.
    stream_->WritesDone();
    grpc::ByteBuffer ignored;
    while (stream_->Read(&ignored)) {
    }
    // The status is of no interest here; calling ok() merely uses the returned value.
    stream_->Finish().ok();
  }

  bool ready() const { return stream_ != nullptr; }

  // Sends one request whose string field `field` is `value`; returns the
  // decoded response, or null when the stream failed.
  std::unique_ptr<Message> Ask(const std::string& field, const std::string& value) {
    // New() on a prototype gives a fresh message of a type known only at run time, and the caller
    // owns it, hence the unique_ptr.
    std::unique_ptr<Message> request(Prototype(request_type_)->New());
    const FieldDescriptor* f = request_type_->FindFieldByName(field);
    if (f == nullptr) return nullptr;
    // The question fields belong to a oneof in the reflection protocol, so setting one of them
    // also selects which question is asked.
    request->GetReflection()->SetString(request.get(), f, value);
    // Questions and answers alternate strictly: one write, then one read. A second write before
    // the read would make the next answer belong to the earlier question.
    if (!stream_->Write(testing::ToBuffer(request->SerializeAsString()))) return nullptr;
    grpc::ByteBuffer reply;
    if (!stream_->Read(&reply)) return nullptr;
    std::unique_ptr<Message> response(Prototype(response_type_)->New());
    if (!response->ParseFromString(testing::FromBuffer(reply))) return nullptr;
    return response;
  }

  // Returns an empty set both when the stream fails and when the answer is of another kind, so a
  // caller that expects names must check for them.
  std::set<std::string> ListServices() {
    std::set<std::string> names;
    auto response = Ask("list_services", "");
    if (!response) return names;
    const Message* list = SubMessage(*response, "list_services_response");
    if (list == nullptr) return names;
    const FieldDescriptor* services = list->GetDescriptor()->FindFieldByName("service");
    const auto* refl = list->GetReflection();
    // The list is walked by reflection because no generated class is at hand: FieldSize counts the
    // repeated field, and each entry is a message whose own descriptor supplies the name field.
    for (int i = 0; i < refl->FieldSize(*list, services); ++i) {
      const Message& service = refl->GetRepeatedMessage(*list, services, i);
      names.insert(service.GetReflection()->GetString(service, service.GetDescriptor()->FindFieldByName("name")));
    }
    return names;
  }

  // The file descriptors answered for `file_name`; the asked file comes first.
  std::vector<google::protobuf::FileDescriptorProto> FileByName(const std::string& file_name) {
    std::vector<google::protobuf::FileDescriptorProto> files;
    auto response = Ask("file_by_filename", file_name);
    if (!response) return files;
    const Message* fd = SubMessage(*response, "file_descriptor_response");
    // A file the server does not know is answered with an error message in place of this field,
    // which SubMessage reports as null; the result is then empty.
    if (fd == nullptr) return files;
    const FieldDescriptor* protos = fd->GetDescriptor()->FindFieldByName("file_descriptor_proto");
    const auto* refl = fd->GetReflection();
    for (int i = 0; i < refl->FieldSize(*fd, protos); ++i) {
      google::protobuf::FileDescriptorProto proto;
      // Each entry is a serialized FileDescriptorProto held in a bytes field. One that does not
      // parse is left out, so the result can be shorter than the answer.
      if (proto.ParseFromString(refl->GetRepeatedString(*fd, protos, i))) files.push_back(proto);
    }
    return files;
  }

 private:
  static constexpr const char* kMethod = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

  // The prototype belongs to the factory and is shared: call New() on it, but never change or
  // delete it.
  static const Message* Prototype(const Descriptor* type) {
    return MessageFactory::generated_factory()->GetPrototype(type);
  }
  // Points into the given message, so the result must not outlive it.
  static const Message* SubMessage(const Message& message, const std::string& field) {
    const FieldDescriptor* f = message.GetDescriptor()->FindFieldByName(field);
    // GetMessage on an unset field would return a default instance, not null. The HasField test is
    // what lets callers tell an absent answer from an empty one.
    if (f == nullptr || !message.GetReflection()->HasField(message, f)) return nullptr;
    return &message.GetReflection()->GetMessage(message, f);
  }

  grpc::internal::RpcMethod method_;
  // Declared before stream_ and so destroyed after it, because the stream uses the context until
  // it is gone.
  grpc::ClientContext context_;
  const Descriptor* request_type_ = nullptr;
  const Descriptor* response_type_ = nullptr;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream_;
};

// --- Schema -----------------------------------------------------------------

TEST(Schema, AllThirtyFilesAreRegisteredTogether) {
  const auto& names = srvc::pb::SchemaFileNames();
  // The names below are the 15 of the mirrend package; the other 15 files are covered here by this
  // count and by the MissingFiles check.
  EXPECT_EQ(names.size(), 30u);
  for (const char* file :
       {"mirrend/account.proto", "mirrend/changes.proto", "mirrend/digest.proto", "mirrend/documents.proto",
        "mirrend/events.proto", "mirrend/export.proto", "mirrend/filesystem.proto", "mirrend/groups.proto",
        "mirrend/ipc.proto", "mirrend/objects.proto", "mirrend/session.proto", "mirrend/system.proto",
        "mirrend/updates.proto", "mirrend/vfs.proto", "mirrend/workspaces.proto"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), file), names.end()) << file;
  }
  EXPECT_TRUE(srvc::pb::MissingFiles().empty());
}

TEST(Schema, ImportsAreExactlyAsDeclared) {
  // The order inside each list matters: the vectors are compared element by element with the
  // imports as the proto file declares them. Swapping two imports in a proto file fails the test
  // even though the schema means the same. An empty list, as for mirrend/session.proto, demands a
  // file with no imports.
  const std::map<std::string, std::vector<std::string>> imports = {
      {"mirrend/account.proto",
       {"core/access.proto", "core/account.proto", "core/invites.proto", "core/users.proto",
        "core/system_messages.proto"}},
      {"mirrend/changes.proto", {"google/protobuf/any.proto", "core/changes.proto"}},
      {"mirrend/digest.proto", {"core/users.proto"}},
      {"mirrend/documents.proto",
       {"google/protobuf/any.proto", "mirrend/objects.proto", "core/access.proto", "core/objects.proto",
        "core/documents.proto"}},
      {"mirrend/events.proto", {"core/events.proto"}},
      {"mirrend/export.proto",
       {"mirrend/session.proto", "core/objects.proto", "core/documents.proto", "core/groups.proto",
        "core/workspaces.proto"}},
      {"mirrend/filesystem.proto", {"google/protobuf/any.proto", "core/access.proto"}},
      {"mirrend/groups.proto", {"mirrend/session.proto", "core/groups.proto"}},
      {"mirrend/ipc.proto", {"mirrend/session.proto"}},
      {"mirrend/objects.proto",
       {"google/protobuf/any.proto", "mirrend/session.proto", "core/access.proto", "core/objects.proto"}},
      {"mirrend/session.proto", {}},
      {"mirrend/system.proto", {"core/users.proto"}},
      {"mirrend/updates.proto", {"mirrend/session.proto", "google/protobuf/any.proto"}},
      {"mirrend/vfs.proto", {"mirrend/session.proto", "core/vfs.proto"}},
      {"mirrend/workspaces.proto", {"core/access.proto", "core/invites.proto", "core/workspaces.proto"}},
  };
  for (const auto& [name, want] : imports) {
    const auto* file = Pool()->FindFileByName(name);
    // ASSERT ends the whole test here, since the lines below would follow a null pointer; the
    // EXPECT checks let the other files still be compared.
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->package(), "mirrend");
    std::vector<std::string> got;
    for (int i = 0; i < file->dependency_count(); ++i) got.push_back(file->dependency(i)->name());
    EXPECT_EQ(got, want) << name;
  }
}

// Every service with its methods in declaration order; a trailing '*' marks a
// server stream.
TEST(Schema, ServicesAndMethodKindsAreAsDeclared) {
  // The table holds 15 services with 84 methods. Two of them, DataRepositoryService with 4 methods
  // and UpdateStreamService with 1, are declared but not served, which leaves the 79 methods
  // counted in the Frame test further down.
  const std::vector<std::pair<std::string, std::vector<std::string>>> services = {
      {"mirrend.AccountService",
       {"SetAuthToken", "GetAccess", "GetUser", "GetAuthenticatedUsers", "UpdateUserProfile", "UpdateUserAvatar",
        "DeleteAccount", "ListInvites", "AcceptInvite", "RejectInvite", "SubscribeNewsletter", "ListSystemMessages",
        "MarkSystemMessage", "GetSettings", "UpdateSettings"}},
      {"mirrend.ChangeNotificationService", {"Listen*", "ListActiveSessions"}},
      {"mirrend.DigestService", {"Calculate", "Match"}},
      {"mirrend.DocumentService",
       {"Search", "Get", "Update", "PullRemote", "PushOffline", "RescanAccess", "DropLocal"}},
      {"mirrend.EventService", {"Create", "Search*", "PullRemote", "PushOffline", "DropLocal"}},
      {"mirrend.ExportService", {"Export", "Import"}},
      {"mirrend.FilesystemService", {"Locate*"}},
      {"mirrend.WorkspaceGroupService",
       {"Create", "List", "ListAll", "Get", "Delete", "ChangeKind", "ListMembers", "AddMember", "SetMemberLevel",
        "RemoveMember"}},
      {"mirrend.IPCService", {"Publish", "Subscribe*"}},
      {"mirrend.ObjectService", {"Search", "Get", "Update", "PullRemote", "PushOffline", "RescanAccess", "DropLocal"}},
      {"mirrend.DataRepositoryService", {"Create", "SetProps", "SetAccess", "Delete"}},
      {"mirrend.SystemService", {"GetVersion", "SetOfflineMode", "GetOfflineMode", "Shutdown"}},
      {"mirrend.UpdateStreamService", {"Listen*"}},
      {"mirrend.VFSService", {"List", "Stat", "Put*", "Get*", "Delete*", "CopyAll"}},
      {"mirrend.WorkspaceService",
       {"List", "Create", "Get", "Delete", "GetAccess", "SetName", "ListMembers", "AddMember", "SetMemberLevel",
        "RemoveMember", "ListInvites", "AddInvite", "RemoveInvite", "ListTokens", "CreateToken", "RevokeToken"}},
  };
  for (const auto& [name, want] : services) {
    const auto* service = Pool()->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    std::vector<std::string> got;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      // The star can show only a server stream, so client streaming is ruled out separately;
      // otherwise a method streaming both ways would look the same as a server stream.
      EXPECT_FALSE(m->client_streaming()) << m->full_name();
      got.push_back(m->name() + (m->server_streaming() ? "*" : ""));
    }
    EXPECT_EQ(got, want) << name;
  }
}

// The messages whose field numbers have gaps.
TEST(Schema, FieldNumberGapsAreKept) {
  // Numbers are listed in declaration order. They identify fields on the wire, so closing a gap,
  // say by renumbering 2, 3, 4 to 1, 2, 3, would make old and new peers misread each other.
  const std::vector<std::pair<std::string, std::vector<int>>> messages = {
      {"mirrend.SearchDocumentsRequest", {2, 3, 4}},
      {"mirrend.AcceptInviteRequest", {2}},
      {"mirrend.SetOfflineModeRequest", {2, 3}},
      {"mirrend.ExportRequest", {1, 3, 4, 5, 6}},
  };
  for (const auto& [name, want] : messages) {
    const auto* type = Pool()->FindMessageTypeByName(name);
    ASSERT_NE(type, nullptr) << name;
    std::vector<int> got;
    for (int i = 0; i < type->field_count(); ++i) got.push_back(type->field(i)->number());
    EXPECT_EQ(got, want) << name;
  }
  // The workspace id of an accepted invite travels under number 2.
  mirrend::AcceptInviteRequest accept;
  accept.set_workspace_id("w");
  // The first byte is the field number shifted left by three plus the wire type: 2 * 8 + 2 = 18,
  // or 0x12, where type 2 means length-delimited. Then come the length 1 and the letter itself.
  // Under number 1 the first byte would be 0x0a.
  EXPECT_EQ(accept.SerializeAsString(), std::string("\x12\x01w", 3));
}

// --- Served frame -----------------------------------------------------------

TEST(Frame, ReflectionListsExactlyTheThirteenServedServices) {
  TestServer server;
  ASSERT_TRUE(server.started());
  ReflectionClient reflection(server.Channel());
  ASSERT_TRUE(reflection.ready());
  std::set<std::string> served;
  for (const auto& name : reflection.ListServices()) {
    // Keeps only names that start with the package prefix, so the reflection service itself, which
    // the server lists too, does not disturb the comparison.
    if (name.rfind("mirrend.", 0) == 0) served.insert(name);
  }
  const auto& expected = ServedServiceNames();
  // Comparing as sets ignores the order of both lists. The separate count catches a change that
  // alters ServedServiceNames and the registered services alike, which this comparison alone would
  // let through.
  EXPECT_EQ(served, std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(served.size(), 13u);
  EXPECT_EQ(served.count("mirrend.DataRepositoryService"), 0u);
  EXPECT_EQ(served.count("mirrend.UpdateStreamService"), 0u);
}

TEST(Frame, ReflectionServesEverySchemaFileByName) {
  TestServer server;
  ASSERT_TRUE(server.started());
  auto channel = server.Channel();
  for (const auto& name : srvc::pb::SchemaFileNames()) {
    // A stream sends each file once, so every file is asked on a new stream.
    ReflectionClient reflection(channel);
    ASSERT_TRUE(reflection.ready());
    auto files = reflection.FileByName(name);
    // The answer may also carry files that the asked one imports, so the asked file is looked up
    // by name and its position is not relied on.
    auto asked = std::find_if(files.begin(), files.end(), [&](const auto& file) { return file.name() == name; });
    ASSERT_NE(asked, files.end()) << name;
    // The directory is the package: "mirrend/vfs.proto" must declare "mirrend", and
    // "core/users.proto" must declare "core".
    EXPECT_EQ(asked->package(), name.substr(0, name.find('/')));
  }
  ReflectionClient reflection(channel);
  // Uses a stream of its own, like the files above. The server answers an unknown name with an
  // error message and not with a descriptor, and FileByName turns that into an empty list.
  EXPECT_TRUE(reflection.FileByName("mirrend/nothing.proto").empty());
}

// The daemon's server may also switch reflection on globally; the server must
// then still start and serve it once.
TEST(Frame, ReflectionAlsoWorksWithTheGlobalPluginSwitchedOn) {
  // This registers the plugin for the whole process and cannot be undone, so each server built
  // later in the same run also gets it.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  TestServer server;
  ASSERT_TRUE(server.started());
  ReflectionClient reflection(server.Channel());
  ASSERT_TRUE(reflection.ready());
  auto names = reflection.ListServices();
  EXPECT_EQ(names.count("mirrend.SystemService"), 1u);
  // With the plugin switched on the reflection service must be listed next to the API services,
  // not in place of them.
  EXPECT_EQ(names.count("grpc.reflection.v1alpha.ServerReflection"), 1u);
}

// An implementation that defines nothing answers every method of its service
// with the base's message, unary and stream alike; the route of each method
// is "/mirrend.<Service>/<Method>".
TEST(Frame, EmptyImplementationsAnswerEveryMethodUnimplementedWithItsName) {
  TestServer server;
  ASSERT_TRUE(server.started());
  auto channel = server.Channel();
  int methods = 0;
  for (const auto& service_name : ServedServiceNames()) {
    const auto* service = Pool()->FindServiceByName(service_name);
    ASSERT_NE(service, nullptr) << service_name;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      const std::string full = "/" + service->full_name() + "/" + m->name();
      // Sends no request bytes, which parse as a message with all fields unset, so one call form
      // fits every request type. The stream flag must match the descriptor, because it decides how
      // CallRaw reads the answer.
      auto result = CallRaw(channel, full, m->server_streaming());
      EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << full;
      EXPECT_EQ(result.status.error_message(), "method " + m->name() + " not implemented") << full;
      // A refused stream must fail before its first item; for unary calls CallRaw leaves the list
      // empty whenever the status is not OK.
      EXPECT_TRUE(result.messages.empty()) << full;
      ++methods;
    }
  }
  // Guards against a loop that passes because it ran too little: with an empty service list every
  // check above would be skipped and nothing would fail.
  EXPECT_EQ(methods, 79);
}

TEST(Frame, DeclaredOnlyServicesAreUnknownToTheServer) {
  TestServer server;
  ASSERT_TRUE(server.started());
  auto channel = server.Channel();
  // gRPC itself answers a route it does not know with the same UNIMPLEMENTED code as the base
  // classes. Only the text tells the two apart, so the test demands that the base's wording is
  // absent.
  for (const auto& [full, stream] : std::vector<std::pair<std::string, bool>>{
           {"/mirrend.DataRepositoryService/Create", false}, {"/mirrend.UpdateStreamService/Listen", true}}) {
    auto result = CallRaw(channel, full, stream);
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << full;
    EXPECT_EQ(result.status.error_message().find("not implemented"), std::string::npos) << full;
    EXPECT_TRUE(result.messages.empty()) << full;
  }
}

// Handlers plug in per service; what they leave out keeps the base's answer,
// and the hook for those answers sees the full method name.
class GroupServer : public UnimplementedWorkspaceGroupServiceServer {
 public:
  // Only this method is overridden; the rest of the service falls through to the base and from
  // there to OnUnimplemented below.
  grpc::Status Get(grpc::ServerContext*, const core::GetGroupRequest*, core::GetGroupResponse*) override {
    ++served;
    return grpc::Status::OK;
  }
  // Atomic because handlers run on the server's threads while the test reads the count from its
  // own.
  std::atomic<int> served{0};
  std::string UnimplementedSeen() {
    // Returns a copy made under the lock, so the caller holds no reference to a string that a
    // later call may overwrite.
    std::lock_guard<std::mutex> lock(mu_);
    return unimplemented_seen_;
  }

 protected:
  grpc::Status OnUnimplemented(grpc::ServerContextBase* context, std::string_view full_method) override {
    {
      // The inner block releases the lock before the base is called, so the mutex guards just the
      // assignment. The name is copied into a string because a view does not own its text. Each
      // call overwrites the last, so only the latest unimplemented method is kept.
      std::lock_guard<std::mutex> lock(mu_);
      unimplemented_seen_ = std::string(full_method);
    }
    return UnimplementedWorkspaceGroupServiceServer::OnUnimplemented(context, full_method);
  }

 private:
  std::mutex mu_;
  std::string unimplemented_seen_;
};

class WorkspaceServer : public UnimplementedWorkspaceServiceServer {
 public:
  grpc::Status List(grpc::ServerContext*, const core::ListWorkspacesRequest*, core::ListWorkspacesResponse*) override {
    return grpc::Status::OK;
  }
};

// Returns without writing to the stream, which gives the client an OK status and no items.
class LocateServer : public UnimplementedFilesystemServiceServer {
 public:
  grpc::Status Locate(grpc::ServerContext*, const mirrend::LocateFilesystemRequest*,
                      grpc::ServerWriter<mirrend::LocateFilesystemResponse>*) override {
    return grpc::Status::OK;
  }
};

TEST(Frame, PluggedHandlersServeAndTheTwoUndefinedMethodsStayUnimplemented) {
  // Kept as its own pointer so that the test can read the handler's counters after the services
  // are handed to the server.
  auto groups = std::make_shared<GroupServer>();
  Services services;
  services.groups = groups;
  services.workspaces = std::make_shared<WorkspaceServer>();
  services.filesystem = std::make_shared<LocateServer>();
  TestServer server(services);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(server.services().groups.get(), groups.get());
  // No system handler was supplied above, so a non-null one here shows that RegisterServices
  // filled the gap and returned the completed set.
  ASSERT_NE(server.services().system, nullptr);

  auto channel = server.Channel();
  // Each call below has its own context, since gRPC does not allow a ClientContext to be used for
  // a second call.
  grpc::ClientContext get_context;
  core::GetGroupResponse got;
  EXPECT_TRUE(mirrend::WorkspaceGroupService::NewStub(channel)->Get(&get_context, core::GetGroupRequest(), &got).ok());
  EXPECT_EQ(groups->served.load(), 1);

  // Whatever the metadata holds, these two are never served.
  grpc::ClientContext level_context;
  level_context.AddMetadata("qv-session-client", "c");
  level_context.AddMetadata("qv-session-api", "https://api.example");
  level_context.AddMetadata("qv-session-grpc-api", "https://grpc.example");
  level_context.AddMetadata("qv-session-account", "a@example.com");
  core::SetGroupMemberLevelResponse level;
  auto status = mirrend::WorkspaceGroupService::NewStub(channel)->SetMemberLevel(
      &level_context, core::SetGroupMemberLevelRequest(), &level);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method SetMemberLevel not implemented");
  // This can be read without waiting: the hook stores the name before the server sends the status
  // that the client has already received.
  EXPECT_EQ(groups->UnimplementedSeen(), "/mirrend.WorkspaceGroupService/SetMemberLevel");

  auto workspaces = mirrend::WorkspaceService::NewStub(channel);
  grpc::ClientContext list_context;
  core::ListWorkspacesResponse listed;
  EXPECT_TRUE(workspaces->List(&list_context, core::ListWorkspacesRequest(), &listed).ok());
  grpc::ClientContext access_context;
  core::GetWorkspaceAccessResponse access;
  // GetAccess is the second method meant by the test's name: WorkspaceServer overrides List alone,
  // so the same object serves one call and refuses the other.
  status = workspaces->GetAccess(&access_context, core::GetWorkspaceAccessRequest(), &access);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method GetAccess not implemented");

  // A stream whose handler returns at once ends normally with no item.
  auto located = CallRaw(channel, "/mirrend.FilesystemService/Locate", true);
  EXPECT_TRUE(located.status.ok()) << located.status.error_message();
  EXPECT_TRUE(located.messages.empty());
}

TEST(Frame, UnimplementedMessageTakesTheMethodFromTheFullName) {
  // Only the part after the last slash goes into the message; a name without a slash, as in the
  // second case, is used whole.
  EXPECT_EQ(UnimplementedMessage("/mirrend.SystemService/GetVersion"), "method GetVersion not implemented");
  EXPECT_EQ(UnimplementedMessage("Listen"), "method Listen not implemented");
}

}  // namespace
}  // namespace mirr::pb
