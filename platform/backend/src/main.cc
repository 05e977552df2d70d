// standin-backend: the stand-in cloud backend as a process.
//
//   standin-backend --grpc 127.0.0.1:0 --http 127.0.0.1:0 [--tls [--cert-out FILE]]
//                   [--api-version N] [--user-token T] [--other-user-token T]
//
// Prints one "key=value" line per address, user and token, then "ready", and
// serves until SIGINT or SIGTERM. Faults are scripted over HTTP under
// "/_standin/" (see README.md).
#include "srvc/pb/registry.h"
#include "standin/backend/backend.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Returns the exit status for a bad command line, so that main can report and leave in one
// statement. Failures after parsing exit with 1 instead.
int Usage(const std::string& problem) {
  std::cerr << "standin-backend: " << problem << "\n"
            << "usage: standin-backend --grpc ADDR --http ADDR [--tls [--cert-out FILE]] [--api-version N]\n"
            << "                       [--user-token T] [--other-user-token T]\n"
            << "ADDR is a loopback host and port, such as 127.0.0.1:0 (0 picks a free port)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  srvc::pb::CheckRegistered();
  // By default a write to a connection the peer has closed raises SIGPIPE and kills the process.
  // Ignored, the write fails with an error that the caller can handle.
  std::signal(SIGPIPE, SIG_IGN);

  standin::backend::BackendOptions options;
  std::string cert_out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the current flag and moves i onto it, so the loop does not read the
    // value as a flag. Returns false, with i and *out unchanged, when the flag is the last
    // argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--grpc") {
      if (!value(&options.grpc_address)) return Usage("--grpc needs an address");
    } else if (arg == "--http") {
      if (!value(&options.http_address)) return Usage("--http needs an address");
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--cert-out") {
      if (!value(&cert_out)) return Usage("--cert-out needs a file name");
    } else if (arg == "--api-version") {
      if (!value(&text)) return Usage("--api-version needs a number");
      try {
        // std::stoi throws for text with no leading number and for one outside the range of int;
        // both exceptions derive from std::exception and end as a usage error.
        options.api_version = std::stoi(text);
      } catch (const std::exception&) {
        return Usage("--api-version needs a number, not \"" + text + "\"");
      }
    } else if (arg == "--user-token") {
      // An empty token is refused just as a missing one is.
      if (!value(&options.user_token) || options.user_token.empty()) return Usage("--user-token needs a token");
    } else if (arg == "--other-user-token") {
      if (!value(&options.other_user_token) || options.other_user_token.empty()) {
        return Usage("--other-user-token needs a token");
      }
    } else if (arg == "-h" || arg == "--help") {
      // The status 2 from Usage is dropped: asking for help is a success, though the text still
      // goes to stderr.
      Usage("serves a stand-in cloud backend for tests");
      return 0;
    } else {
      return Usage("unknown argument \"" + arg + "\"");
    }
  }
  // Checked after the loop, so --cert-out may come before --tls on the command line.
  if (!cert_out.empty() && !options.tls) return Usage("--cert-out needs --tls");

  // Signals are taken by sigwait below; block them before any thread starts
  // so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  standin::backend::Backend backend(options);
  if (srvc::base::Status s = backend.Start(); !s.ok()) {
    std::cerr << "standin-backend: " << s.error().Text() << "\n";
    return 1;
  }
  auto workspace = backend.CreateSharedWorkspace("Shared workspace");
  if (!workspace.ok()) {
    std::cerr << "standin-backend: " << workspace.error().Text() << "\n";
    return 1;
  }
  // Written before the "ready" line, and closed at the end of this block, so a parent process that
  // waits for that line can then open the certificate file.
  if (!cert_out.empty()) {
    std::ofstream out(cert_out, std::ios::binary | std::ios::trunc);
    out << backend.Tls()->cert_pem;
    if (!out.good()) {
      std::cerr << "standin-backend: cannot write " << cert_out << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }

  // The closing std::endl flushes. With stdout on a pipe the lines would otherwise stay in the
  // buffer while main blocks below, and a parent waiting for "ready" would hang.
  std::cout << "grpc=" << backend.GrpcAddress() << "\n"
            << "grpc_url=" << backend.GrpcUrl() << "\n"
            << "http_url=" << backend.HttpUrl() << "\n"
            << "user_id=" << backend.User().user_id << "\n"
            << "user_email=" << backend.User().email << "\n"
            << "user_token=" << backend.User().token << "\n"
            << "other_user_id=" << backend.OtherUser().user_id << "\n"
            << "other_user_email=" << backend.OtherUser().email << "\n"
            << "other_user_token=" << backend.OtherUser().token << "\n"
            << "workspace_id=" << *workspace << "\n"
            << "ready" << std::endl;

  int sig = 0;
  // Needs both signals blocked, as done above. One that arrives during startup stays pending and
  // is taken here at once, so the process still leaves through Stop.
  sigwait(&stop_signals, &sig);
  backend.Stop();
  return 0;
}
