// CPU per call of the debug line that every call of the daemon logs.
//   log_bench N LOGDIR
// Prints microseconds per record for: the line formatted coloured and plain
// (what each call cost when every record was formatted for both sinks), the
// record with no sink that writes it (standard error on the null device, no
// log file: a daemon started in the background), and the record written to a
// log file only.
#include "mirr/logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

template <class F>
double MicrosPerCall(int n, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s N LOGDIR\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const std::string method = "/mirrend.SystemService/GetVersion";
  using mirr::logging::Level;

  volatile size_t sink = 0;
  const double both = MicrosPerCall(n, [&] {
    mirr::logging::Record r{Level::kDebug, std::chrono::system_clock::now(), method, {}};
    sink = sink + mirr::logging::FormatLine(r, true).size() + mirr::logging::FormatLine(r, false).size();
  });

  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  mirr::logging::Options none;
  if (!mirr::logging::Initialize(none).ok()) return 1;
  const double no_sink = MicrosPerCall(n, [&] { mirr::logging::Debug(method); });

  mirr::logging::Options file;
  file.log_dir = argv[2];
  file.console = false;
  if (!mirr::logging::Initialize(file).ok()) return 1;
  const double to_file = MicrosPerCall(n, [&] { mirr::logging::Debug(method); });

  std::printf("format_coloured_and_plain_us: %.3f\n", both);
  std::printf("log_no_sink_us: %.3f\n", no_sink);
  std::printf("log_file_only_us: %.3f\n", to_file);
  std::printf("ratio: %.3f\n", no_sink / both);
  return 0;
}
