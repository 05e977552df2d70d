/*
 * Keeps, while at least one Open lacks its Close, the latest clock_ value noted per table and id,
 * so Since can list ids noted after an Open's value.
 */
#include "mirr/database/write_log.h"

namespace mirr::database {

uint64_t WriteLog::Open() {
  std::lock_guard lock(mu_);
  ++open_;
  return ++clock_;
}

void WriteLog::Close() {
  std::lock_guard lock(mu_);
  // clock_ is not reset, so later start values stay above earlier ones.
  if (--open_ == 0) noted_.clear();
}

void WriteLog::Note(const std::string& table, const std::string& id) {
  std::lock_guard lock(mu_);
  if (open_ == 0) return;
  noted_[{table, id}] = ++clock_;
}

std::unordered_set<std::string> WriteLog::Since(const std::string& table, uint64_t start) const {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> out;
  for (auto it = noted_.lower_bound({table, std::string()}); it != noted_.end() && it->first.first == table; ++it) {
    if (it->second > start) out.insert(it->first.second);
  }
  return out;
}

}  // namespace mirr::database
