/*
 * Answers methods that no handler defines and attaches the served services to a gRPC server
 * builder. A base's default method passes its full name to OnUnimplemented, which wraps the text
 * from UnimplementedMessage in a status. RegisterServices runs the fields through Register one by
 * one, and the struct it returns owns the objects the builder points to.
 */
#include "mirr/pb/frame.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>

namespace mirr::pb {

std::string UnimplementedMessage(std::string_view full_method) {
  // Searching from the right skips the leading slash: "/mirrend.SystemService/GetVersion" yields
  // "GetVersion". A name without a slash is used whole.
  auto slash = full_method.rfind('/');
  auto method = slash == std::string_view::npos ? full_method : full_method.substr(slash + 1);
  std::string text = "method ";
  text.append(method);
  text.append(" not implemented");
  return text;
}

grpc::Status ServerBase::OnUnimplemented(grpc::ServerContextBase*, std::string_view full_method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, UnimplementedMessage(full_method));
}

const std::vector<std::string>& ServedServiceNames() {
  // Nothing ties this list to the calls in RegisterServices, so a change to one needs the same
  // change in the other.
  static const std::vector<std::string> names = {
      "mirrend.SystemService",     "mirrend.WorkspaceGroupService",
      "mirrend.ObjectService",     "mirrend.DocumentService",
      "mirrend.VFSService",        "mirrend.EventService",
      "mirrend.ExportService",     "mirrend.ChangeNotificationService",
      "mirrend.AccountService",    "mirrend.WorkspaceService",
      "mirrend.IPCService",        "mirrend.DigestService",
      "mirrend.FilesystemService",
  };
  return names;
}

namespace {

// Adds the reflection plugin to one builder. The usual global switch only
// reaches builders constructed after it is flipped; this works on the builder
// at hand, and skips the plugin when the global switch already added one.
class ReflectionOption : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    auto plugin = std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>();
    for (const auto& existing : *plugins) {
      if (existing->name() == plugin->name()) return;
    }
    plugins->push_back(std::move(plugin));
  }
};

template <class T>
void Register(grpc::ServerBuilder& builder, std::shared_ptr<T>& service) {
  // The default goes into the caller's field through the reference; held only in a local copy, it
  // would be destroyed on return and leave the builder with a dangling pointer.
  if (!service) service = std::make_shared<T>();
  builder.RegisterService(service.get());
}

}  // namespace

Services RegisterServices(grpc::ServerBuilder& builder, Services services) {
  Register(builder, services.system);
  Register(builder, services.groups);
  Register(builder, services.objects);
  Register(builder, services.documents);
  Register(builder, services.vfs);
  Register(builder, services.events);
  Register(builder, services.exports);
  Register(builder, services.changes);
  Register(builder, services.account);
  Register(builder, services.workspaces);
  Register(builder, services.ipc);
  Register(builder, services.digest);
  Register(builder, services.filesystem);
  // The builder applies options in BuildAndStart, so the duplicate check runs then, not here.
  builder.SetOption(std::make_unique<ReflectionOption>());
  return services;
}

}  // namespace mirr::pb
