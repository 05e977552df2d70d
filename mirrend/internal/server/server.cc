#include "mirr/server/server.h"

#include "mirr/cache/cache.h"
#include "mirr/info/info.h"
#include "mirr/logging/logging.h"
#include "mirr/params/address.h"
#include "mirr/params/params.h"
#include "mirr/pb/frame.h"
#include "mirr/server/account.h"
#include "mirr/server/export_service.h"
#include "mirr/server/handler.h"
#include "mirr/server/local_services.h"
#include "mirr/server/own_user.h"
#include "mirr/server/store_services.h"
#include "mirr/server/system.h"
#include "mirr/server/vfs_service.h"
#include "mirr/sockowner/sockowner.h"

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace mirr::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kHardStopAfter = 5s;
constexpr auto kServeGuard = 7s;

// The stop as the serve loop sees it: the moment the listener closed, and
// the end of the server's serving.
struct ServeState {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool done = false;
};

ServeState& State() {
  static auto* state = new ServeState;
  return *state;
}

void RunAutoShutdown(ServerSlot* slot, Options options) {
  StayActive();
  for (;;) {
    std::this_thread::sleep_for(options.tick);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (now.count() - LastActivityTime() > options.idle.count()) break;
  }
  logging::Info("automatic shutdown after inactivity");
  slot->RequestStop();
}

}  // namespace

void ConfigureBuilder(grpc::ServerBuilder& builder) {
  // A second daemon must not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
}

void PrepareRuntime() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

void StopServer(grpc::Server* server) {
  auto& state = State();
  {
    std::lock_guard lock(state.mu);
    state.closed = true;
  }
  state.cv.notify_all();

  // The runtime's own deadline cuts the calls still open after the graceful
  // part; the timer only reports that it had to. Until then every call the
  // server accepted runs to its end: connections without a call (a client
  // that keeps its channel) hold the stop until that deadline too.
  struct Timer {
    std::mutex mu;
    std::condition_variable cv;
    bool disarmed = false;
  };
  auto timer = std::make_shared<Timer>();
  std::thread([timer] {
    std::unique_lock lock(timer->mu);
    if (!timer->cv.wait_for(lock, kHardStopAfter, [&] { return timer->disarmed; })) {
      logging::Info("closing connections still open 5s after shutdown");
    }
  }).detach();

  server->Shutdown(std::chrono::system_clock::now() + kHardStopAfter);

  {
    std::lock_guard lock(timer->mu);
    timer->disarmed = true;
  }
  timer->cv.notify_all();
}

srvc::base::Status Run(const Options& options) {
  PrepareRuntime();
  // A client that hangs up must not end the daemon.
  info::IgnoreSigpipe();
  std::error_code ec;
  std::filesystem::remove(params::Logfile(params::RootDir), ec);

  // A host name is resolved to the literal IP that is listened on, and
  // published as such.
  const std::string& configured = params::ServerAddress;
  QV_ASSIGN_OR_RETURN(const auto listen, params::ResolveListenAddress(configured));
  const std::string& host = listen.host;

  // Only the user's own processes on this machine are served; the listener
  // checks each connection once, when it is accepted.
  auto listener = OwnUserListener::Listen(host, listen.port);
  if (!listener.ok()) return srvc::base::Error("listen tcp " + configured + ": " + listener.error().Text());
  if (!sockowner::IsLoopbackHost(host)) {
    logging::Warn(
        "listening on an address other hosts can reach: their connections are refused, as are those of "
        "other users",
        {{"address", params::JoinHostPort(host, (*listener)->port())}});
  }

  // What the server uses lives for the rest of the process: the process ends
  // with _Exit, so no destructor races a handler still running.
  OwnUserListener* gate = listener->release();
  auto* slot = new ServerSlot([gate](grpc::Server* server) {
    gate->Stop();
    StopServer(server);
  });
  auto* session_cache = new cache::BackendCache;

  grpc::ServerBuilder builder;
  gate->Attach(builder);
  ConfigureBuilder(builder);

  session_cache->Enable();

  pb::Services services;
  services.system = std::make_shared<SystemServer>(*slot);
  services.groups = std::make_shared<WorkspaceGroupServer>(*session_cache);
  services.objects = std::make_shared<ObjectServer>();
  services.documents = std::make_shared<DocumentServer>();
  services.vfs = std::make_shared<VFSServer>();
  services.events = std::make_shared<EventServer>(session_cache);
  services.exports = std::make_shared<ExportServer>();
  auto changes = std::make_shared<ChangeNotificationServer>(session_cache);
  services.changes = changes;
  auto account = std::make_shared<AccountServer>(*session_cache);
  services.account = account;
  services.workspaces = std::make_shared<WorkspaceServer>(*session_cache);
  services.ipc = std::make_shared<IPCServer>();
  services.digest = std::make_shared<DigestServer>();
  services.filesystem = std::make_shared<FilesystemServer>();
  auto* registered = new pb::Services(pb::RegisterServices(builder, std::move(services)));
  (void)registered;
  changes->AddQueues(builder);

  std::unique_ptr<grpc::Server> built = builder.BuildAndStart();
  if (!built) return srvc::base::Error("listen tcp " + configured + ": the server could not be started");
  grpc::Server* server = built.release();
  slot->Set(server);
  if (auto st = gate->Start(); !st.ok()) {
    server->Shutdown(std::chrono::system_clock::now());
    return srvc::base::Error("listen tcp " + configured + ": " + st.error().Text());
  }
  const std::string address = params::JoinHostPort(host, gate->port());
  account->SetServerAddress(address);

  // Without its info socket nobody could find or stop this daemon: it ends
  // with the reason instead of holding the lock and the port.
  auto info_socket = info::ListenInfoSocket();
  if (!info_socket.ok()) {
    gate->Stop();
    server->Shutdown(std::chrono::system_clock::now());
    return info_socket.error();
  }
  // The file first: whoever learns the address from the socket (start, a
  // library) and then reads the file must find this daemon there, not the
  // one before it. Until then the socket only queues connections.
  (void)info::WriteInfoFile(false, "", address);
  std::thread([fd = std::make_shared<srvc::base::UniqueFd>(std::move(info_socket).value()), address] {
    (void)info::ServeInfoSocket(std::move(*fd), address);
  }).detach();

  logging::Info(fmt::format("starting grpc server on {}", address));
  std::thread([slot, options] { RunAutoShutdown(slot, options); }).detach();

  // Serve loop: the server serves on its own threads until Wait() returns.
  auto& state = State();
  std::thread([server, &state] {
    server->Wait();
    {
      std::lock_guard lock(state.mu);
      state.done = true;
    }
    state.cv.notify_all();
  }).detach();

  std::unique_lock lock(state.mu);
  state.cv.wait(lock, [&] { return state.done || state.closed; });
  if (state.done) return {};
  if (!state.cv.wait_for(lock, kServeGuard, [&] { return state.done; })) {
    logging::Error("call handlers still running 7s after shutdown, exiting anyway");
  }
  return {};
}

}  // namespace mirr::server
