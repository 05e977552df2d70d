#include "server/handler.h"

#include "logging/logging.h"

#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

namespace mirr::server {
namespace {

std::atomic<int64_t> last_activity{0};

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The stack of the thread that caught the fault, one frame a line.
std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names != nullptr ? names[i] : "?";
  }
  std::free(names);
  return out;
}

}  // namespace

void StayActive() { last_activity.store(NowUnix()); }

int64_t LastActivityTime() { return last_activity.load(); }

namespace detail {

void BeginCall(std::string_view method) {
  StayActive();
  logging::Debug(std::string(method));
}

void EndCall(std::string_view method, const grpc::Status& status) {
  if (status.ok()) return;
  logging::Error(std::string(method), {logging::Err(qv::Error::FromStatus(status))});
}

grpc::Status Fault(std::string_view method, std::string_view what) {
  logging::Error(std::string(method) + ": panic: " + std::string(what), {{"stack", StackText()}});
  return grpc::Status(grpc::StatusCode::INTERNAL, "panic in " + std::string(method) + ": " + std::string(what));
}

}  // namespace detail
}  // namespace mirr::server
