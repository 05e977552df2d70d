#pragma once
// The daemon's in-memory cache of backend answers, per session key.
//
// One Instance exists per daemon: the server start makes it, enables it and
// hands it to the services that read through it. Entries live until
// something clears them; nothing is kept on disk.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mirr::cache {

// What is cached for one session key.
struct SessionCache {};

class Instance {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Switches the cache on with nothing in it; whatever was cached is gone.
  void Enable();
  // Switches the cache off: reads go straight to the backend and
  // invalidations do nothing until the next Enable.
  void Disable();
  bool Enabled() const;

 private:
  mutable std::mutex mu_;
  // Absent while the cache is off.
  std::optional<std::map<std::string, std::shared_ptr<SessionCache>>> sessions_;
};

}  // namespace mirr::cache
