#pragma once
// Logger: the library's warnings, written to standard error one entry per
// line ("tolmare warning: " and the entry's text).

#include <memory>
#include <mutex>
#include <string>

namespace qvsync {

class Logger {
 public:
  // One entry being written: texts are appended, end() writes it (once).
  class Entry {
   public:
    Entry& append(const std::string& text);
    void end();
    ~Entry();

   private:
    friend class Logger;
    explicit Entry(std::string prefix) : text_(std::move(prefix)) {}
    std::string text_;
    bool ended_ = false;
  };

  static std::shared_ptr<Logger> instance();
  std::shared_ptr<Entry> warning();

 private:
  Logger() = default;
};

}  // namespace qvsync
