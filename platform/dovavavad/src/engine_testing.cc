// The engine's test hooks: the call log, forced failures, the gate in
// front of each push, the counters and the DOVAVAVAD_TEST_LOG file. All of it
// is process-wide and inert until a test calls a hook.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <new>

#include "engine_internal.h"

namespace dovavavad::engine {

std::atomic<bool> gTesting{false};
std::atomic<int64_t> gLiveTextures{0};

namespace {

struct TestState {
  std::mutex mutex;
  std::vector<DovavavadTestCall_> calls;
  uint32_t failSlot = 0xFFFFFFFFu;
  uint32_t failCount = 0;
  std::mutex gateMutex;
  std::condition_variable gateCv;
  int64_t permits = -1;
  int held = 0;
};
// Built in the library's own storage and never destroyed, so that it
// outlives every thread at exit; held in no heap block, so that nothing is
// lost when the library is unloaded (the variant tests load and unload
// engine libraries).
TestState& tests() {
  alignas(TestState) static unsigned char storage[sizeof(TestState)];
  static TestState* s = new (storage) TestState;
  return *s;
}

// The call log's memory goes back when the library is unloaded (or the
// process ends); a thread that still logs at exit starts a new one.
__attribute__((destructor)) void releaseCallLog() {
  TestState& t = tests();
  std::lock_guard<std::mutex> l(t.mutex);
  std::vector<DovavavadTestCall_>().swap(t.calls);
}
std::atomic<uint64_t> gKernelRuns{0};

// A log for tests and benchmarks that run a host program as a process:
// when DOVAVAVAD_TEST_LOG names a file, every output a kernel computes
// appends "kernel <uid>" to it, and every Start "start <seconds>", the
// time the computation took.
int testLogFd() {
  static const int fd = [] {
    const char* path = getenv("DOVAVAVAD_TEST_LOG");
    return path != nullptr && *path != '\0' ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  return fd;
}

template <class... Args>
void testLog(const char* format, Args... args) {
  if (testLogFd() < 0) return;
  char line[64];
  const int n = snprintf(line, sizeof line, format, args...);
  // One write per line, so that lines of several threads do not mix; a
  // failed write shows as a wrong count in the test.
  [[maybe_unused]] const ssize_t written = write(testLogFd(), line, size_t(n));
}

}  // namespace

void countKernelRun(uint32_t outputUid) {
  gKernelRuns++;
  testLog("kernel %u\n", outputUid);
}

void logStart(double seconds) { testLog("start %.6f\n", seconds); }

bool Call::forcedFailure() {
  TestState& t = tests();
  std::lock_guard<std::mutex> l(t.mutex);
  if (t.failSlot != uint32_t(slot_) || t.failCount == 0) return false;
  --t.failCount;
  return true;
}

int Call::logged(int result) {
  DovavavadTestCall_ c{};
  c.entryPoint = slot_;
  c.result = result;
  std::memcpy(c.args, args_, sizeof args_);
  std::memcpy(c.data, data_, sizeof data_);
  TestState& t = tests();
  std::lock_guard<std::mutex> l(t.mutex);
  t.calls.push_back(c);
  return result;
}

// Waits at the test gate; false when the handle was stopped there.
bool passGate(DovavavadHandle_* h) {
  if (!gTesting.load(std::memory_order_relaxed)) return !h->stop.load();
  TestState& t = tests();
  std::unique_lock<std::mutex> l(t.gateMutex);
  while (t.permits == 0 && !h->stop.load()) {
    ++t.held;
    t.gateCv.notify_all();
    t.gateCv.wait(l);
    --t.held;
  }
  if (h->stop.load()) return false;
  if (t.permits > 0) --t.permits;
  return true;
}

void wakeGate() {
  TestState& t = tests();
  { std::lock_guard<std::mutex> l(t.gateMutex); }
  t.gateCv.notify_all();
}

}  // namespace dovavavad::engine

using namespace dovavavad::engine;

extern "C" {

void dovavavadTestReset(void) {
  gTesting = true;
  TestState& t = tests();
  {
    std::lock_guard<std::mutex> l(t.mutex);
    t.calls.clear();
    t.failSlot = 0xFFFFFFFFu;
    t.failCount = 0;
  }
  {
    std::lock_guard<std::mutex> l(t.gateMutex);
    t.permits = -1;
  }
  t.gateCv.notify_all();
  gKernelRuns = 0;
}

size_t dovavavadTestCallCount(void) {
  std::lock_guard<std::mutex> l(tests().mutex);
  return tests().calls.size();
}

int dovavavadTestCallAt(size_t index, DovavavadTestCall_* call) {
  std::lock_guard<std::mutex> l(tests().mutex);
  if (call == nullptr || index >= tests().calls.size()) return DovavavadResult_IndexOutOfRange;
  *call = tests().calls[index];
  return DovavavadResult_Success;
}

int64_t dovavavadTestLiveTextures(void) { return gLiveTextures.load(); }
uint64_t dovavavadTestKernelRuns(void) { return gKernelRuns.load(); }

void dovavavadTestGateSet(int64_t permits) {
  gTesting = true;
  TestState& t = tests();
  {
    std::lock_guard<std::mutex> l(t.gateMutex);
    t.permits = permits < 0 ? -1 : permits;
  }
  t.gateCv.notify_all();
}

int dovavavadTestGateAwaitHeld(uint32_t timeoutMs) {
  TestState& t = tests();
  std::unique_lock<std::mutex> l(t.gateMutex);
  return t.gateCv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return t.held > 0; }) ? 1 : 0;
}

void dovavavadTestFailNext(uint32_t entryPoint, uint32_t count) {
  gTesting = true;
  std::lock_guard<std::mutex> l(tests().mutex);
  tests().failSlot = entryPoint;
  tests().failCount = count;
}
}  // extern "C"
