#pragma once
// Sanitizer reports of the processes a test starts. A daemon started through
// `mirrend start` has no standard error, and the standard error of a helper
// process is often read by nobody: an address, undefined-behaviour, leak or
// thread sanitizer report there would be lost, or show only as a later,
// unrelated failure. While an object of this class lives, every process
// started from this one (and their children) writes its reports into files
// "<dir>/sanitizer.<pid>" instead; the object's destructor fails the running
// test with the text of each such file.
//
// The processes learn where to write from their environment
// (ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS and LSAN_OPTIONS, each keeping
// what it held and getting `log_path` added), which the object changes in
// this process: make it before the test starts threads of its own. The test
// process's own sanitizer read its options when it started and keeps
// reporting on its standard error. Let the object outlive every process it
// watches: a leak report is written as a process ends. Only the outermost of
// nested objects changes the environment and looks for reports.
//
// Header-only, with GoogleTest only, like the other helpers of the tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace srvc::base {

class ChildSanitizerLogs {
 public:
  // `dir` is made when missing; it should be the test's own folder (or one
  // below it), removed with it.
  explicit ChildSanitizerLogs(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (Active()++ > 0) return;
    outermost_ = true;
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    const std::string option = "log_path=" + (dir_ / "sanitizer").string();
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      const std::string value = old && *old ? std::string(old) + ":" + option : option;
      ::setenv(name, value.c_str(), 1);
    }
  }

  ~ChildSanitizerLogs() {
    --Active();
    if (!outermost_) return;
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    for (const auto& report : Reports())
      ADD_FAILURE() << "a process this test started wrote a sanitizer report:\n" << report;
  }

  ChildSanitizerLogs(const ChildSanitizerLogs&) = delete;
  ChildSanitizerLogs& operator=(const ChildSanitizerLogs&) = delete;

  // Each report file so far: its path, then its text.
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind("sanitizer.", 0) != 0) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      out.push_back(it->path().string() + ":\n" + text.str());
    }
    return out;
  }

 private:
  static constexpr const char* kVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"};
  static int& Active() {
    static int active = 0;
    return active;
  }

  std::filesystem::path dir_;
  bool outermost_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace srvc::base
