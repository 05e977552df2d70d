#include "cmd/cmd.h"

#include "cmd/lookup.h"
#include "cmd/procs.h"
#include "logging/logging.h"
#include "mirrpb/system_client.h"
#include "params/params.h"
#include "server/server.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

namespace mirr::cmd {
namespace {

using namespace std::chrono_literals;

server::Options serve_options;

void PrintLine(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

std::string OkLine(const std::string& address, const mirrend::GetVersionResponse& v) {
  return "status=ok;address=" + address + ";version=" + v.version() + ";pid=" + v.pid() + ";digest=" + v.digest();
}

// Creates `dir` and its missing parents with mode 0755.
qv::Status MkdirAll(const std::string& dir) {
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return qv::PathError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(dir.substr(0, slash)); !parent.ok()) return parent;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return qv::PathError("mkdir", dir, errno);
  return {};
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

// Splits at the last ':' (an IPv6 host keeps its brackets).
std::pair<std::string, std::string> HostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

void DefaultKill(const std::string& root_dir) {
  std::string default_root;
  if (auto r = params::GetDefaultRootDir(); r.ok()) default_root = r.value();
  KillServerProcesses(root_dir, default_root);
}

}  // namespace

std::function<void(const std::string&)> killServer = DefaultKill;

bool AddressMatches(const std::string& requested, const std::string& found) {
  if (requested == found) return true;
  auto [want_host, want_port] = HostPort(requested);
  auto [host, port] = HostPort(found);
  // An empty host listens on every interface, and the daemon publishes that
  // host as "[::]".
  if (want_host.empty()) want_host = "[::]";
  // Port 0 asks the system for any port: the daemon can never publish it, so
  // the host alone decides.
  return want_host == host && (want_port == port || want_port == "0");
}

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

qv::Result<std::string> GetServerAddress() {
  const std::string sock = params::Unixsocket(params::RootDir);
  for (int i = 0; i < 5; ++i) {
    if (auto addr = ReadServerAddress(sock)) return *addr;
    std::this_thread::sleep_for(200ms);
  }
  return qv::Error("failed to obtain server address");
}

qv::Status Serve() {
  const std::string dir = params::ServerDir(params::RootDir);
  if (auto st = MkdirAll(dir); !st.ok()) return st;
  const std::string lock = params::Lockfile(params::RootDir);
  // The descriptor stays open, and the lock held, until the process ends.
  int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return qv::PathError("open", lock, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return {};  // another daemon serves this root
    return qv::PathError("flock", lock, err);
  }
  return server::Run(serve_options);
}

qv::Status Start() {
  const char* kFailed = "status=error;msg=failed to start server";
  std::optional<qv::Error> last;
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
    if (auto child = StartDetached(path, args); !child.ok()) {
      PrintLine(std::string(kFailed) + ";error=" + child.error().Text());
      return child.error();
    }

    auto address = GetServerAddress();
    if (!address.ok()) {
      last = address.error();
      if (attempt < 2) std::this_thread::sleep_for(1s);  // with the pause before the next attempt: 2 s
      continue;
    }
    const std::string& addr = address.value();
    if (params::ServerAddress == params::kDefaultServerAddress || AddressMatches(params::ServerAddress, addr)) {
      auto version = frame::GetVersion(addr);
      if (!version.ok()) {
        killServer(params::RootDir);
        last = version.error();
      } else if (version->digest() == params::Digest) {
        PrintLine(OkLine(addr, version.value()));
        return {};
      } else if (auto down = frame::Shutdown(addr); !down.ok()) {
        killServer(params::RootDir);
        last = down.error();
      }
    } else if (auto down = frame::Shutdown(addr); !down.ok()) {
      killServer(params::RootDir);
      last = down.error();
    }
  }
  PrintLine(last ? std::string(kFailed) + ";error=" + last->Text() : std::string(kFailed));
  return qv::Error("failed to start server");
}

qv::Status Status() {
  std::optional<qv::Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto address = GetServerAddress();
    if (!address.ok()) {
      last = address.error();
      if (attempt == 0) std::this_thread::sleep_for(2s);
      continue;
    }
    auto version = frame::GetVersion(address.value());
    if (version.ok()) {
      PrintLine(OkLine(address.value(), version.value()));
      return {};
    }
    last = version.error();
    if (attempt == 0) std::this_thread::sleep_for(1s);
  }
  PrintLine("status=error;msg=failed to get server status;error=" + last->Text());
  return qv::Error("failed to get server status");
}

qv::Status Stop() {
  auto address = GetServerAddress();
  if (!address.ok()) return address.error();
  if (auto down = frame::Shutdown(address.value()); !down.ok()) return down.error();
  PrintLine("status=ok");
  return {};
}

int Execute(int argc, char** argv) {
  CLI::App app("", "mirrend");
  app.set_help_flag("-h,--help", "help for mirrend");
  app.fallthrough();
  app.require_subcommand(0, 1);
  app.add_option("-d,--root", params::RootDir, "root directory of the database");
  app.add_option("-a,--address", params::ServerAddress, "address of the server (host:port)");
  app.add_option("-l,--logdir", params::LogDir, "directory for log files (default: no separate log file)");

  auto* start = app.add_subcommand("start", "start the daemon if its not running")->fallthrough();
  auto* stop = app.add_subcommand("stop", "stop the daemon if its running")->fallthrough();
  auto* serve = app.add_subcommand("serve", "")->group("")->fallthrough();
  auto* status = app.add_subcommand("status", "prints status of the daemon")->fallthrough();

  // Auto-shutdown timings; hidden, so that tests need not wait minutes.
  int64_t tick_ms = serve_options.tick.count();
  int64_t idle_s = serve_options.idle.count();
  serve->add_option("--auto-shutdown-tick-ms", tick_ms)->group("")->check(CLI::PositiveNumber);
  serve->add_option("--auto-shutdown-idle-s", idle_s)->group("")->check(CLI::NonNegativeNumber);

  try {
    std::vector<std::string> args = NormalizeShortFlags(argc, argv);
    args.erase(args.begin());
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    PrintLine(std::string("status=error; msg=") + e.what());
    return 1;
  }

  auto fail = [](const qv::Error& error) {
    PrintLine("status=error; msg=" + error.Text());
    return 1;
  };

  std::function<qv::Status()> run;
  if (start->parsed()) run = Start;
  else if (stop->parsed()) run = Stop;
  else if (status->parsed()) run = Status;
  else if (serve->parsed()) {
    serve_options.tick = std::chrono::milliseconds(tick_ms);
    serve_options.idle = std::chrono::seconds(idle_s);
    run = Serve;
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
