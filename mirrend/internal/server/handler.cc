#include "mirr/server/handler.h"

#include "mirr/logging/logging.h"

#include <boost/stacktrace.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mirr::server {
namespace {

std::atomic<int64_t> last_activity{0};

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Turns frame addresses into function names with file and line, read from
// the program's debug information. The reader keeps what it has read per
// thread that uses it, for good; so one thread of its own does all the
// reading, however many threads report faults.
class Symbolizer {
 public:
  static Symbolizer& Instance() {
    static auto* symbolizer = new Symbolizer;  // leaked, with its thread: used until the process ends
    return *symbolizer;
  }

  std::string Text(const boost::stacktrace::stacktrace& stack) {
    std::unique_lock lock(mu_);
    // One stack at a time.
    cv_.wait(lock, [&] { return job_ == nullptr; });
    std::string text;
    bool done = false;
    job_ = [&] {
      text = boost::stacktrace::to_string(stack);
      done = true;
    };
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
    return text;
  }

 private:
  Symbolizer() {
    std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return job_ != nullptr; });
        lock.unlock();
        job_();
        lock.lock();
        job_ = nullptr;
        cv_.notify_all();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
};

// The stack of the thread that caught the fault, from the caller of Fault on,
// one frame a line: " 3# mirr::server::Handle<...>(...) at .../handler.h:40".
std::string StackText() {
  const boost::stacktrace::stacktrace stack(1, 64);
  std::string text = Symbolizer::Instance().Text(stack);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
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
  logging::Error(std::string(method), {logging::Err(srvc::base::Error::FromStatus(status))});
}

grpc::Status Fault(std::string_view method, std::string_view what) {
  logging::Error(std::string(method) + ": panic: " + std::string(what), {{"stack", StackText()}});
  return grpc::Status(grpc::StatusCode::INTERNAL, "panic in " + std::string(method) + ": " + std::string(what));
}

}  // namespace detail
}  // namespace mirr::server
