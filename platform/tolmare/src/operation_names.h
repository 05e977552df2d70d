#pragma once
// Names under which failures can be planted for an operation (see the test
// control). Each fallible operation checks its name before doing any work.

namespace qvsync::detail::op {

inline constexpr const char* kCreateFromAuthenticatedUser = "Api::createFromAuthenticatedUser";
inline constexpr const char* kGetUser = "AccountApi::getUser";
inline constexpr const char* kGetVersion = "SystemApi::getVersion";
inline constexpr const char* kStartDaemon = "DaemonLauncher::start";

}  // namespace qvsync::detail::op
