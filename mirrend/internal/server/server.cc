#include "server/server.h"

#include "cache/cache.h"
#include "info/info.h"
#include "logging/logging.h"
#include "mirrpb/frame.h"
#include "params/params.h"
#include "server/handler.h"
#include "server/system.h"
#include "server/local_services.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <netdb.h>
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

// Splits "host:port"; the host may be an IPv6 literal in brackets.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    auto close = address.find("]:");
    if (close == std::string::npos) return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.find(':') != std::string::npos) return false;
  port = address.substr(colon + 1);
  return true;
}

// What the gRPC runtime does not tell: why the address cannot be listened on.
std::string ListenFailure(const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port) || port.empty()) {
    return "listen tcp " + address + ": missing port in address";
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return "listen tcp " + address + ": " + gai_strerror(rc);
  std::string reason = "cannot listen";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = std::string("bind: ") + std::strerror(errno);
    } else if (listen(fd, 1) != 0) {
      reason = std::strerror(errno);
    }
    close(fd);
  }
  freeaddrinfo(res);
  return "listen tcp " + address + ": " + reason;
}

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

// Calls open on the server, from their start until their status went out.
std::atomic<int64_t> open_calls{0};

class CallCounter : public grpc::experimental::Interceptor {
 public:
  CallCounter() { open_calls.fetch_add(1); }
  ~CallCounter() override { open_calls.fetch_sub(1); }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};

class CallCounterFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new CallCounter;
  }
};

void RunAutoShutdown(grpc::Server* server, Options options) {
  StayActive();
  for (;;) {
    std::this_thread::sleep_for(options.tick);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (now.count() - LastActivityTime() > options.idle.count()) break;
  }
  logging::Info("automatic shutdown after inactivity");
  StopServer(server);
}

}  // namespace

std::string ListenAddress(const std::string& configured, int port) {
  std::string host, unused;
  if (!SplitHostPort(configured, host, unused)) host.clear();
  if (host.empty()) host = "::";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

void ConfigureBuilder(grpc::ServerBuilder& builder) {
  // A second daemon must not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
  counters.push_back(std::make_unique<CallCounterFactory>());
  builder.experimental().SetInterceptorCreators(std::move(counters));
}

void StopServer(grpc::Server* server) {
  auto& state = State();
  {
    std::lock_guard lock(state.mu);
    state.closed = true;
  }
  state.cv.notify_all();

  // gRPC's own deadline cuts the calls still open after the graceful part;
  // the timer only reports that it had to.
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

  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread graceful([server, done] {
    server->Shutdown(std::chrono::system_clock::now() + kHardStopAfter);
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  });
  // The runtime keeps a graceful stop waiting for connections that carry no
  // call at all until the deadline; clients that simply stay connected would
  // delay every stop by 5 s. Once no call has been open for a moment, those
  // connections are closed.
  {
    std::unique_lock lock(done->mu);
    int quiet = 0;
    while (!done->cv.wait_for(lock, 20ms, [&] { return done->done; })) {
      quiet = open_calls.load() == 0 ? quiet + 1 : 0;
      if (quiet == 5) grpc_server_cancel_all_calls(server->c_server());
    }
  }
  graceful.join();

  {
    std::lock_guard lock(timer->mu);
    timer->disarmed = true;
  }
  timer->cv.notify_all();
}

qv::Status Run(const Options& options) {
  // A client that hangs up must not end the daemon.
  info::IgnoreSigpipe();
  std::error_code ec;
  std::filesystem::remove(params::Logfile(params::RootDir), ec);

  // What the server uses lives for the rest of the process: the process ends
  // with _Exit, so no destructor races a handler still running.
  auto* slot = new ServerSlot;
  auto* session_cache = new cache::Instance;

  // The runtime would fill in a missing port by itself.
  std::string bind_address = params::ServerAddress;
  {
    std::string host, port;
    if (!SplitHostPort(bind_address, host, port) || port.empty()) {
      return qv::Error(ListenFailure(params::ServerAddress));
    }
    if (host.empty()) bind_address = "[::]:" + port;
  }

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(bind_address, grpc::InsecureServerCredentials(), &port);
  ConfigureBuilder(builder);

  session_cache->Enable();

  frame::Services services;
  services.system = std::make_shared<SystemServer>(*slot);
  services.groups = std::make_shared<Framed<frame::UnimplementedWorkspaceGroupServiceServer>>();
  services.objects = std::make_shared<Framed<frame::UnimplementedObjectServiceServer>>();
  services.documents = std::make_shared<Framed<frame::UnimplementedDocumentServiceServer>>();
  services.vfs = std::make_shared<Framed<frame::UnimplementedVFSServiceServer>>();
  services.events = std::make_shared<Framed<frame::UnimplementedEventServiceServer>>();
  services.exports = std::make_shared<Framed<frame::UnimplementedExportServiceServer>>();
  services.changes = std::make_shared<Framed<frame::UnimplementedChangeNotificationServiceServer>>();
  services.account = std::make_shared<Framed<frame::UnimplementedAccountServiceServer>>();
  services.workspaces = std::make_shared<Framed<frame::UnimplementedWorkspaceServiceServer>>();
  services.ipc = std::make_shared<IPCServer>();
  services.digest = std::make_shared<DigestServer>();
  services.filesystem = std::make_shared<FilesystemServer>();
  auto* registered = new frame::Services(frame::RegisterServices(builder, std::move(services)));
  (void)registered;

  std::unique_ptr<grpc::Server> built = builder.BuildAndStart();
  if (!built || port == 0) return qv::Error(ListenFailure(params::ServerAddress));
  grpc::Server* server = built.release();
  slot->Set(server);

  const std::string address = ListenAddress(params::ServerAddress, port);
  std::thread([address] { (void)info::RunInfoServer(address); }).detach();
  (void)info::WriteInfoFile(false, "", address);

  logging::Info(fmt::format("starting grpc server on {}", address));
  std::thread([server, options] { RunAutoShutdown(server, options); }).detach();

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
