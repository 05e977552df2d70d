#include "tolmare/result.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace qvsync {
namespace {

class SyncCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qvsync"; }
  std::string message(int value) const override {
    switch (static_cast<SyncError>(value)) {
      case SyncError::internal: return "internal error in the sync library";
      case SyncError::store_unavailable: return "sync store unavailable";
      case SyncError::not_found: return "not found";
      case SyncError::not_authenticated: return "no authenticated user";
      case SyncError::path_in_no_project: return "path in no project";
      case SyncError::daemon_not_found: return "daemon executable not found";
      case SyncError::daemon_start_failed: return "daemon could not be started";
      case SyncError::server_unavailable: return "server unavailable";
      case SyncError::invalid_argument: return "invalid argument";
      case SyncError::home_unavailable: return "no home directory for the sync library";
    }
    return "unknown sync error " + std::to_string(value);
  }
};

// A std::error_code carries only an int, so the daemon's texts are interned
// here and the code's value is the text's index. Equal texts share one entry,
// which keeps the table as small as the number of distinct failures.
class DaemonCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qvsync.daemon"; }
  std::string message(int value) const override {
    std::lock_guard lock(mu_);
    if (value < 1 || static_cast<size_t>(value) > texts_.size()) return "daemon error";
    return texts_[value - 1];
  }
  int intern(const std::string& text) {
    std::lock_guard lock(mu_);
    auto it = index_.find(text);
    if (it != index_.end()) return it->second;
    texts_.push_back(text);
    int value = static_cast<int>(texts_.size());
    index_.emplace(text, value);
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> texts_;
  std::unordered_map<std::string, int> index_;
};

DaemonCategory& daemonCategoryInstance() {
  static auto* category = new DaemonCategory();  // leaked: codes may outlive static destruction
  return *category;
}

}  // namespace

const std::error_category& sync_category() noexcept {
  static const SyncCategory category;
  return category;
}

std::error_code make_error_code(SyncError e) noexcept {
  return {static_cast<int>(e), sync_category()};
}

const std::error_category& daemon_category() noexcept { return daemonCategoryInstance(); }

std::error_code make_daemon_error(const std::string& message) {
  return {daemonCategoryInstance().intern(message), daemonCategoryInstance()};
}

}  // namespace qvsync
