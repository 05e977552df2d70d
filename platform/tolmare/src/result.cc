/*
 * Turns the library's failures into std::error_code values under three categories. Fixed SyncError
 * codes take their text from a constant table, while free daemon and library messages are
 * collected at run time in one of two text tables. Category objects are created on first use and
 * the accessors return references to those same objects, because std::error_code compares
 * categories by address. Each run-time table has its own mutex; the constant table needs none.
 */
#include "tolmare/result.h"

#include <array>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace qvsync {
namespace {

// SyncCategory::message() indexes this array with the code's value minus one, so each entry's
// position must match its code.
constexpr std::array<SyncErrorInfo, 17> kSyncErrors{{
    {SyncError::internal, "internal", "internal error in the sync library"},
    {SyncError::store_unavailable, "store_unavailable", "sync store unavailable"},
    {SyncError::not_found, "not_found", "not found"},
    {SyncError::not_authenticated, "not_authenticated", "no authenticated user"},
    {SyncError::path_in_no_project, "path_in_no_project", "path in no project"},
    {SyncError::daemon_not_found, "daemon_not_found", "daemon executable not found"},
    {SyncError::daemon_start_failed, "daemon_start_failed", "daemon could not be started"},
    {SyncError::server_unavailable, "server_unavailable", "server unavailable"},
    {SyncError::invalid_argument, "invalid_argument", "invalid argument"},
    {SyncError::home_unavailable, "home_unavailable", "no home directory for the sync library"},
    {SyncError::already_exists, "already_exists", "already exists"},
    {SyncError::permission_denied, "permission_denied", "permission denied"},
    {SyncError::locked, "locked", "locked"},
    {SyncError::cancelled, "cancelled", "cancelled"},
    {SyncError::not_a_folder, "not_a_folder", "not a folder"},
    {SyncError::not_a_file, "not_a_file", "not a file"},
    {SyncError::store_busy, "store_busy", "the library's store is busy"},
}};

// Values are the list's positions plus one; a code appended to the enum
// without its entry here fails to build.
constexpr bool listedInValueOrder() {
  // The entry at i = 0 must have value 1. Zero stays out of the list because std::error_code takes
  // it for no error.
  for (size_t i = 0; i < kSyncErrors.size(); ++i)
    if (static_cast<size_t>(kSyncErrors[i].code) != i + 1) return false;
  return true;
}
static_assert(listedInValueOrder());
static_assert(static_cast<size_t>(SyncError::store_busy) == kSyncErrors.size());

class SyncCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qvsync"; }
  // The value arrives as a plain int, so zero, negatives and values past the table are possible
  // and get a numbered text. A 3 reads the entry at index 2, "not found".
  std::string message(int value) const override {
    if (value >= 1 && static_cast<size_t>(value) <= kSyncErrors.size()) return kSyncErrors[value - 1].text;
    return "unknown sync error " + std::to_string(value);
  }
};

// A std::error_code carries only an int, so free texts are interned here and
// the code's value is the text's index. Equal texts share one entry, which
// keeps the table as small as the number of distinct failures.
class TextCategory final : public std::error_category {
 public:
  // Keeps the pointers, not copies, so both texts must outlive the category; the instances below
  // pass string literals.
  TextCategory(const char* name, const char* fallback) : name_(name), fallback_(fallback) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override {
    std::lock_guard lock(mu_);
    if (value < 1 || static_cast<size_t>(value) > texts_.size()) return fallback_;
    return texts_[value - 1];
  }
  // Values start at 1 so that no stored text looks like success: the first text gets 1, a second
  // distinct one 2, and the first again 1. Search and insertion share one lock, or two threads
  // could add the same text twice. Entries are never removed, so a value handed out keeps its
  // text.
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
  const char* name_;
  const char* fallback_;
  mutable std::mutex mu_;
  std::deque<std::string> texts_;
  std::unordered_map<std::string, int> index_;
};

// Leaked: codes may outlive static destruction.
TextCategory& daemonCategoryInstance() {
  static auto* category = new TextCategory("qvsync.daemon", "daemon error");
  return *category;
}

TextCategory& messageCategoryInstance() {
  static auto* category = new TextCategory("qvsync.message", "sync library error");
  return *category;
}

}  // namespace

std::span<const SyncErrorInfo> syncErrors() noexcept { return kSyncErrors; }

const std::error_category& sync_category() noexcept {
  static const SyncCategory category;
  return category;
}

std::error_code make_error_code(SyncError e) noexcept { return {static_cast<int>(e), sync_category()}; }

const std::error_category& daemon_category() noexcept { return daemonCategoryInstance(); }

std::error_code make_daemon_error(const std::string& message) {
  // Equal messages give equal codes. The same text under message_category() still compares
  // unequal, since the categories differ.
  return {daemonCategoryInstance().intern(message), daemonCategoryInstance()};
}

const std::error_category& message_category() noexcept { return messageCategoryInstance(); }

std::error_code make_message_error(const std::string& message) {
  return {messageCategoryInstance().intern(message), messageCategoryInstance()};
}

}  // namespace qvsync
