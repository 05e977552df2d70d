#pragma once
// Pieces shared by the State implementation files.

#include "standin/backend/state.h"

#include <google/protobuf/any.pb.h>

#include <cstdint>

namespace standin::backend {

inline constexpr uint32_t kOwner = 0;
inline constexpr uint32_t kAdmin = 32;
inline constexpr uint32_t kWriter = 64;
inline constexpr uint32_t kReader = 96;
inline constexpr uint32_t kNoAccess = 65535;

inline google::protobuf::Any Pack(const google::protobuf::Message& m) {
  google::protobuf::Any any;
  any.PackFrom(m);
  return any;
}

template <class M>
void State::NotifyOne(const M& change, const std::set<std::string>& users) {
  Notify({Pack(change)}, users);
}

// The sync window of the searches: after `from`, and up to `to` when set.
inline bool InWindow(int64_t synced_at, int64_t from, int64_t to) {
  return synced_at > from && (to == 0 || synced_at <= to);
}

}  // namespace standin::backend
