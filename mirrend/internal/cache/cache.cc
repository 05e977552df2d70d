#include "cache/cache.h"

namespace mirr::cache {

void Instance::Enable() {
  std::lock_guard lock(mu_);
  sessions_.emplace();
}

void Instance::Disable() {
  std::lock_guard lock(mu_);
  sessions_.reset();
}

bool Instance::Enabled() const {
  std::lock_guard lock(mu_);
  return sessions_.has_value();
}

}  // namespace mirr::cache
