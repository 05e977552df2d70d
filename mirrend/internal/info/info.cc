#include "mirr/info/info.h"

#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "srvc/base/file.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace mirr::info {
namespace {

using json = nlohmann::json;

// Guards every read-compare-write of the info file within the process.
std::mutex& InfoMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Without a root the paths would silently resolve against the working
// directory.
srvc::base::Status CheckRoot() {
  if (params::RootDir.empty()) return srvc::base::Error("root directory is not set");
  return {};
}

std::string InfoPath() { return params::InfoFile(params::RootDir); }

std::string Encode(const json& object) {
  // std::map ordering gives the ascending key order the readers expect.
  return object.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string EncodeInfoFile(bool authenticated, const std::string& api, const std::string& address) {
  json object = {
      {"address", address},
      {"api", api},
      {"authenticated", authenticated},
      {"pid", static_cast<long long>(::getpid())},
  };
  return Encode(object);
}

srvc::base::Status ReplaceFile(const std::string& path, std::string_view bytes) {
  auto st = srvc::base::ReplaceFile(path, bytes);
  if (!st.ok()) logging::Error("failed to replace " + path, {logging::Err(st.error())});
  return st;
}

srvc::base::Status WriteInfoFile(bool authenticated, const std::string& api, const std::string& address) {
  QV_RETURN_IF_ERROR(CheckRoot());
  const std::string bytes = EncodeInfoFile(authenticated, api, address);
  const std::string path = InfoPath();
  std::lock_guard lock(InfoMutex());
  if (auto current = srvc::base::ReadFile(path); current.ok() && *current == bytes) return {};
  return ReplaceFile(path, bytes);
}

srvc::base::Status UpdateInfoFile(bool authenticated) {
  QV_RETURN_IF_ERROR(CheckRoot());
  const std::string path = InfoPath();
  std::lock_guard lock(InfoMutex());
  QV_ASSIGN_OR_RETURN(auto current, srvc::base::ReadFile(path));
  json object = json::parse(current, nullptr, false);
  if (object.is_discarded()) return srvc::base::Error("decode " + path + ": invalid JSON");
  if (!object.is_object()) return srvc::base::Error("decode " + path + ": not a JSON object");
  if (auto it = object.find("authenticated");
      it != object.end() && it->is_boolean() && it->get<bool>() == authenticated) {
    return {};
  }
  logging::Info(std::string("updating info file: authenticated=") + (authenticated ? "true" : "false"));
  object["authenticated"] = authenticated;
  return ReplaceFile(path, Encode(object));
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

srvc::base::Result<srvc::base::UniqueFd> ListenInfoSocket() {
  auto fail = [](srvc::base::Error err) -> srvc::base::Result<srvc::base::UniqueFd> {
    logging::Error("failed to start info socket", {logging::Err(err)});
    return err;
  };
  if (auto st = CheckRoot(); !st.ok()) return fail(st.error());
  const std::string path = params::Unixsocket(params::RootDir);
  sockaddr_un sa{};
  if (path.size() >= sizeof(sa.sun_path)) {
    return fail(srvc::base::Error("info socket path " + path + " is too long: " + std::to_string(path.size()) +
                                  " bytes, the system allows at most " + std::to_string(sizeof(sa.sun_path) - 1)));
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  // A socket left by a daemon that ended would make bind fail.
  ::unlink(path.c_str());

  srvc::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(srvc::base::PathError("socket", path, errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 128) != 0) {
    return fail(srvc::base::PathError("listen", path, errno));
  }
  return fd;
}

srvc::base::Status ServeInfoSocket(srvc::base::UniqueFd listener_fd, const std::string& address,
                                   const srvc::base::ContextPtr& ctx) {
  // Cancellation wakes the blocked accept by shutting the socket down; the
  // flag keeps the callback off a descriptor that is already closed.
  struct Listener {
    std::mutex mu;
    srvc::base::UniqueFd fd;
    bool closed = false;
  };
  auto listener = std::make_shared<Listener>();
  listener->fd = std::move(listener_fd);
  const int fd = listener->fd.get();
  const uint64_t cb = ctx->OnCancel([listener] {
    std::lock_guard lock(listener->mu);
    if (!listener->closed) ::shutdown(listener->fd.get(), SHUT_RDWR);
  });

  const std::string answer = "addr=" + address;
  while (!ctx->Done()) {
    srvc::base::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR) continue;
      // Out of descriptors and the like: pause so a lasting failure does not
      // spin, then go on accepting.
      ctx->SleepFor(std::chrono::milliseconds(100));
      continue;
    }
    // The answer fits the socket buffer of a fresh connection, so a
    // non-blocking send never stalls the loop on a client that does not read.
    (void)::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  ctx->RemoveOnCancel(cb);
  {
    std::lock_guard lock(listener->mu);
    listener->closed = true;
    listener->fd.Reset();
  }
  return ctx->Err().value_or(srvc::base::Error("info socket stopped"));
}

srvc::base::Status RunInfoServer(const std::string& address, const srvc::base::ContextPtr& ctx) {
  QV_ASSIGN_OR_RETURN(auto listener, ListenInfoSocket());
  return ServeInfoSocket(std::move(listener), address, ctx);
}

}  // namespace mirr::info
