#include "mirr/cmd/cmd.h"

#include "mirr/cmd/lookup.h"
#include "mirr/cmd/procs.h"
#include "mirr/logging/logging.h"
#include "mirr/params/address.h"
#include "mirr/params/params.h"
#include "mirr/pb/system_client.h"
#include "mirr/server/server.h"
#include "mirr/sockowner/sockowner.h"
#include "srvc/base/file.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

namespace mirr::cmd {
namespace {

using namespace std::chrono_literals;

server::Options serve_options;

void PrintLine(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::string OkLine(const std::string& address, const mirrend::GetVersionResponse& v) {
  return "status=ok;address=" + address + ";version=" + v.version() + ";pid=" + v.pid() + ";digest=" + v.digest();
}

// The pid a daemon reports about itself; nothing unless it is a plain
// positive number.
std::optional<pid_t> ParsePid(const std::string& text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string ChildExecutable(const std::string& path) {
  // The kernel marks an executable replaced on disk; the path itself is what
  // a new daemon is started from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return path.substr(0, path.size() - kDeleted.size());
  }
  return path;
}

// What a `serve` child started by `start` reports before it ends: the
// reason of its "status=error; msg=..." line, read without waiting.
class ChildReport {
 public:
  // The child is reaped by SpawnedServers, not here.
  explicit ChildReport(Child child) : child_(std::move(child)) {}

  // The child's failure once it has ended with one; nothing while it runs,
  // or when it ended without one (it found another daemon serving the root).
  std::optional<srvc::base::Error> Failure() {
    if (!child_.output) return failure_;
    char buf[4096];
    for (;;) {
      ssize_t n = read(child_.output.get(), buf, sizeof buf);
      if (n > 0) {
        text_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;  // nothing more yet
      break;                           // end of file: the child has ended
    }
    child_.output.Reset();
    constexpr std::string_view kPrefix = "status=error; msg=";
    auto at = text_.find(kPrefix);
    if (at != std::string::npos) {
      auto end = text_.find('\n', at);
      failure_ = srvc::base::Error(
          text_.substr(at + kPrefix.size(), end == std::string::npos ? end : end - at - kPrefix.size()));
    }
    return failure_;
  }

  // Like Failure(), but gives a child still starting up to `limit` to end
  // and say why: a loaded machine can take longer than the address polls.
  std::optional<srvc::base::Error> WaitFailure(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto failure = Failure(); failure || !child_.output) return failure;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{child_.output.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
    }
  }

 private:
  Child child_;
  std::string text_;
  std::optional<srvc::base::Error> failure_;
};

void DefaultKill(const std::string& root_dir) {
  std::string default_root;
  if (auto r = params::GetDefaultRootDir(); r.ok()) default_root = r.value();
  KillServerProcesses(root_dir, default_root);
}

}  // namespace

std::function<void(const std::string&)> killServer = DefaultKill;

std::vector<std::string> NormalizeShortFlags(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (i > 0 && arg.size() > 3 && arg[0] == '-' && arg[2] == '=' &&
        (arg[1] == 'd' || arg[1] == 'a' || arg[1] == 'l')) {
      out.push_back(arg.substr(0, 2));
      out.push_back(arg.substr(3));
      continue;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

namespace {

// Whether `pid` is a daemon of this user serving the root.
bool IsOwnDaemon(pid_t pid) {
  auto process = ReadProcess(pid);
  std::string default_root;
  if (auto r = params::GetDefaultRootDir(); r.ok()) default_root = r.value();
  return process && IsOwnServerForRoot(*process, params::RootDir, default_root);
}

// The daemon of this user that holds the lock of the root: nothing when the
// lock is free, or held by anything else.
std::optional<pid_t> OwnLockHolder() {
  auto holder = LockHolder(params::Lockfile(params::RootDir));
  if (!holder || !IsOwnDaemon(*holder)) return std::nullopt;
  return *holder;
}

// Kills the daemon `pid` of this user that does not answer, and waits
// (bounded) until it has ended and its lock is free. Through a descriptor of
// the process, checked again once held: the signal cannot reach another
// process that took the number meanwhile.
void KillHungDaemon(pid_t pid, std::chrono::milliseconds limit) {
  srvc::base::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd || !IsOwnDaemon(pid)) return;  // gone, or no longer that daemon
  if (syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) return;
  pollfd p{pidfd.get(), POLLIN, 0};
  while (poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
  }
}

}  // namespace

srvc::base::Result<std::string> GetServerAddress(const std::function<std::optional<srvc::base::Error>()>& child_failure,
                                                 AddressTrouble* trouble) {
  const std::string sock = params::Unixsocket(params::RootDir);
  for (int i = 0; i < 5; ++i) {
    const InfoAnswer answer = ReadInfoSocket(sock);
    if (answer.address) return *answer.address;
    if (answer.fault == InfoAnswer::Fault::kForeign) {
      if (trouble) trouble->foreign = true;
      return srvc::base::Error("the daemon's info socket " + sock + " is served by user id " +
                               std::to_string(answer.owner) + ", not by this user (id " + std::to_string(::geteuid()) +
                               ")");
    }
    // Connected, and nothing came: a daemon that holds the lock but is
    // stopped or stuck answers no later read either.
    if (answer.fault == InfoAnswer::Fault::kSilent) {
      if (auto pid = OwnLockHolder()) {
        if (trouble) trouble->hung = *pid;
        return srvc::base::Error("a daemon (pid " + std::to_string(*pid) + ") holds the lock but does not answer");
      }
    }
    if (child_failure) {
      if (auto failure = child_failure()) return *failure;
    }
    std::this_thread::sleep_for(200ms);
  }
  return srvc::base::Error("failed to obtain server address");
}

srvc::base::Status RunServe() {
  QV_RETURN_IF_ERROR(CheckServerFolder(params::RootDir));
  const std::string dir = params::ServerDir(params::RootDir);
  // Private: it holds the lock, the info socket and the info file.
  QV_RETURN_IF_ERROR(srvc::base::MkdirPrivate(dir));
  const std::string lock = params::Lockfile(params::RootDir);
  // The descriptor stays open, and the lock held, until the process ends.
  srvc::base::UniqueFd fd(open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return srvc::base::PathError("open", lock, errno);
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return {};  // another daemon serves this root
    return srvc::base::PathError("flock", lock, err);
  }
  (void)fd.Release();
  // Every store and every client connection holds a descriptor: take all the
  // hard limit allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  return server::Run(serve_options);
}

// A daemon on an address other hosts reach serves only loopback
// connections of its user all the same: say so before starting it.
void WarnUnlessLoopback() {
  const params::ParsedAddress parsed = params::ParseAddress(params::ServerAddress);
  if (!parsed.ok()) return;  // the daemon says what is wrong with it
  auto host = params::ListenHost(parsed.host);
  if (!host.ok() || sockowner::IsLoopbackHost(*host)) return;
  logging::Warn(
      "listening on an address other hosts can reach: their connections are refused, as are those of "
      "other users",
      {{"address", params::ServerAddress}});
}

// Why the daemon could not listen on the address asked for, found before
// a running daemon is asked to stop: an address that is not host:port, a
// port beyond 65535, a host with no address, or one that is no address of
// this machine; with `port`, also a port another process listens on. A
// socket bound there (as the daemon binds it) is closed at once.
std::optional<srvc::base::Error> ListenProblem(bool port) {
  auto listen = params::ResolveListenAddress(params::ServerAddress);
  if (!listen.ok()) return listen.error();
  if (listen->host.empty() && !port) return std::nullopt;  // every interface
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = listen->host.empty() ? AF_INET6 : AF_UNSPEC;
  const std::string service = port ? std::to_string(listen->port) : "0";
  addrinfo* found = nullptr;
  if (getaddrinfo(listen->host.empty() ? nullptr : listen->host.c_str(), service.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  srvc::base::UniqueFd probe(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1, off = 0;
  (void)setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listen->host.empty()) (void)setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (!probe || bind(probe.get(), found->ai_addr, found->ai_addrlen) == 0) return std::nullopt;
  const int err = errno;
  // What else could be wrong, the daemon says itself.
  if (err != EADDRNOTAVAIL && err != EADDRINUSE && err != EACCES) return std::nullopt;
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return srvc::base::Error("listen tcp " + params::ServerAddress + ": bind: " + reason);
}

srvc::base::Status RunStart() {
  const char* kFailed = "status=error;msg=failed to start server";
  // Refused before anything runs or is stopped: a daemon already serving
  // the root keeps serving.
  auto refuse = [&](const srvc::base::Error& error) {
    PrintLine(std::string(kFailed) + ";error=" + error.Text());
    return srvc::base::Error("failed to start server");
  };
  if (auto st = CheckServerFolder(params::RootDir); !st.ok()) return refuse(st.error());
  if (auto problem = ListenProblem(false)) return refuse(*problem);
  std::optional<srvc::base::Error> last;
  SpawnedServers spawned;
  WarnUnlessLoopback();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(1s);
    auto exe = ExecutablePath();
    if (!exe.ok()) {
      PrintLine(std::string(kFailed) + ";error=" + exe.error().Text());
      return exe.error();
    }
    const std::string path = ChildExecutable(exe.value());
    std::vector<std::string> args = {path, "serve", "--root", params::RootDir, "--address", params::ServerAddress};
    if (!params::LogDir.empty()) {
      args.push_back("--logdir");
      args.push_back(params::LogDir);
    }
    // The child's standard output is a pipe to us: a daemon that cannot
    // start writes its reason there and ends, and that reason becomes ours.
    auto child = StartDetached(path, args, StdoutTo::kPipe);
    if (!child.ok()) {
      PrintLine(std::string(kFailed) + ";error=" + child.error().Text());
      return child.error();
    }
    spawned.Add(child->pid);
    ChildReport report(std::move(child).value());

    AddressTrouble trouble;
    auto address = GetServerAddress([&] { return report.Failure(); }, &trouble);
    if (trouble.hung) {
      // Killed as a daemon that does not answer is killed; the next attempt
      // starts anew once its lock is free.
      KillHungDaemon(*trouble.hung, 5s);
      last = address.error();
      continue;
    }
    if (!address.ok()) {
      // A child that is failing says why within the pause (with the pause
      // before the next attempt: 2 s); its reason beats "no address".
      const auto paused = std::chrono::steady_clock::now();
      if (auto failure = report.WaitFailure(1s)) {
        last = *failure;
      } else {
        last = address.error();
      }
      if (attempt < 2) std::this_thread::sleep_until(paused + 1s);
      continue;
    }
    const std::string& addr = address.value();
    if (params::ServerAddress == params::kDefaultServerAddress || params::AddressMatches(params::ServerAddress, addr)) {
      auto version = pb::GetVersion(addr);
      if (!version.ok()) {
        killServer(params::RootDir);
        last = version.error();
      } else if (version->digest() == params::Digest) {
        if (auto daemon = ParsePid(version->pid())) spawned.EndAllBut(*daemon);
        PrintLine(OkLine(addr, version.value()));
        return {};
      } else if (auto down = pb::Shutdown(addr); !down.ok()) {
        killServer(params::RootDir);
        last = down.error();
      }
    } else if (auto taken = ListenProblem(true)) {
      // Another process holds the port asked for: stopping the daemon would
      // leave the user with none.
      last = *taken;
      break;
    } else if (auto down = pb::Shutdown(addr); !down.ok()) {
      killServer(params::RootDir);
      last = down.error();
    }
  }
  PrintLine(last ? std::string(kFailed) + ";error=" + last->Text() : std::string(kFailed));
  return srvc::base::Error("failed to start server");
}

srvc::base::Status RunStatus() {
  std::optional<srvc::base::Error> last;
  const auto folder = CheckServerFolder(params::RootDir);
  if (!folder.ok()) last = folder.error();
  for (int attempt = 0; attempt < 2 && folder.ok(); ++attempt) {
    AddressTrouble trouble;
    auto address = GetServerAddress({}, &trouble);
    if (!address.ok()) {
      last = address.error();
      if (trouble.hung || trouble.foreign) break;  // a second look would find the same
      if (attempt == 0) std::this_thread::sleep_for(2s);
      continue;
    }
    auto version = pb::GetVersion(address.value());
    if (version.ok()) {
      PrintLine(OkLine(address.value(), version.value()));
      return {};
    }
    last = version.error();
    if (attempt == 0) std::this_thread::sleep_for(1s);
  }
  PrintLine("status=error;msg=failed to get server status;error=" + last->Text());
  return srvc::base::Error("failed to get server status");
}

srvc::base::Status RunStop() {
  QV_RETURN_IF_ERROR(CheckServerFolder(params::RootDir));
  QV_ASSIGN_OR_RETURN(auto address, GetServerAddress());
  QV_RETURN_IF_ERROR(pb::Shutdown(address));
  PrintLine("status=ok");
  return {};
}

int Execute(int argc, char** argv) {
  CLI::App app("", "mirrend");
  app.set_help_flag("-h,--help", "help for mirrend");
  app.require_subcommand(0, 1);
  // Unexpected arguments are reported by us, in the order they were given.
  app.allow_extras();

  // The global flags are valid before and after the command, and each
  // command's help lists them.
  auto add_global_flags = [](CLI::App* on, const std::string& group) {
    on->add_option("-d,--root", params::RootDir, "root directory of the database")->group(group);
    on->add_option("-a,--address", params::ServerAddress, "address of the server (host:port)")->group(group);
    on->add_option("-l,--logdir", params::LogDir, "directory for log files (default: no separate log file)")
        ->group(group);
  };
  add_global_flags(&app, "Flags");
  auto command = [&](const std::string& name, const std::string& help) {
    auto* sub = app.add_subcommand(name, help);
    sub->set_help_flag("-h,--help", "help for " + name);
    sub->allow_extras();
    add_global_flags(sub, "Global Flags");
    return sub;
  };
  auto* start = command("start", "start the daemon if its not running");
  auto* stop = command("stop", "stop the daemon if its running");
  auto* serve = command("serve", "")->group("");
  auto* status = command("status", "prints status of the daemon");

  // Auto-shutdown timings; hidden, so that tests need not wait minutes.
  int64_t tick_ms = serve_options.tick.count();
  int64_t idle_s = serve_options.idle.count();
  serve->add_option("--auto-shutdown-tick-ms", tick_ms)->group("")->check(CLI::PositiveNumber);
  serve->add_option("--auto-shutdown-idle-s", idle_s)->group("")->check(CLI::NonNegativeNumber);

  std::vector<std::string> args = NormalizeShortFlags(argc, argv);
  args.erase(args.begin());
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    PrintLine(std::string("status=error; msg=") + e.what());
    return 1;
  }
  {
    std::vector<std::string> extra = app.remaining();
    for (auto* sub : app.get_subcommands()) {
      auto more = sub->remaining();
      extra.insert(extra.end(), more.begin(), more.end());
    }
    if (!extra.empty()) {
      // In the order of the command line.
      std::string text;
      for (const auto& arg : args) {
        auto it = std::find(extra.begin(), extra.end(), arg);
        if (it == extra.end()) continue;
        text += (text.empty() ? "" : " ") + arg;
        extra.erase(it);
      }
      PrintLine("status=error; msg=The following arguments were not expected: " + text);
      return 1;
    }
  }

  auto fail = [](const srvc::base::Error& error) {
    PrintLine("status=error; msg=" + error.Text());
    return 1;
  };

  std::function<srvc::base::Status()> run;
  if (start->parsed())
    run = RunStart;
  else if (stop->parsed())
    run = RunStop;
  else if (status->parsed())
    run = RunStatus;
  else if (serve->parsed()) {
    serve_options.tick = std::chrono::milliseconds(tick_ms);
    serve_options.idle = std::chrono::seconds(idle_s);
    run = RunServe;
  } else {
    std::cout << app.help() << std::flush;
    return 0;
  }

  if (auto st = params::Initialize(); !st.ok()) return fail(st.error());
  if (auto st = logging::Initialize(); !st.ok()) {
    PrintLine("failed to initialize logging subsystem");
    return fail(st.error());
  }
  if (auto st = run(); !st.ok()) return fail(st.error());
  return 0;
}

}  // namespace mirr::cmd
