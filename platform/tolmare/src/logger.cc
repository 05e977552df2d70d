#include "tolmare/logger.h"

#include <cstdio>

namespace qvsync {

namespace {
std::mutex writeMu;  // one entry per line, never interleaved
}

std::shared_ptr<Logger> Logger::instance() {
  static auto* logger = new std::shared_ptr<Logger>(new Logger());  // leaked: used until the end of the process
  return *logger;
}

std::shared_ptr<Logger::Entry> Logger::warning() { return std::shared_ptr<Entry>(new Entry("tolmare warning: ")); }

Logger::Entry& Logger::Entry::append(const std::string& text) {
  text_ += text;
  return *this;
}

void Logger::Entry::end() {
  if (ended_) return;
  ended_ = true;
  std::lock_guard lock(writeMu);
  std::fprintf(stderr, "%s\n", text_.c_str());
  std::fflush(stderr);
}

Logger::Entry::~Entry() { end(); }

}  // namespace qvsync
