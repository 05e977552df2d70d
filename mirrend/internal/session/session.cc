#include "mirr/session/session.h"

#include "srvc/records/uuid.h"

#include <mutex>

namespace mirr::session {

std::string Session::Key() const { return API + "   " + Account; }

SessionData SessionDataMap::Get(const Session& session) const {
  const std::string key = session.Key();
  std::shared_lock lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return {};
  return it->second;
}

void SessionDataMap::Update(const Session& session, const std::function<void(SessionData&)>& update) {
  const std::string key = session.Key();
  std::unique_lock lock(mu_);
  update(data_[key]);
}

std::map<std::string, SessionData> SessionDataMap::GetAll() const {
  std::shared_lock lock(mu_);
  return data_;
}

SessionDataMap& Sessions() {
  // Leaked: request threads may still read it while the process exits.
  static auto* sessions = new SessionDataMap();
  return *sessions;
}

const std::string& ClientID() {
  // UUID::New throws when the system has no random bytes; at start-up that
  // ends the process, which is what we want: ids must never be guessable.
  static const std::string id = srvc::records::UUID::New().String();
  return id;
}

namespace {
// Made at process start rather than on the first backend call.
[[maybe_unused]] const std::string& kClientIDAtStart = ClientID();
}  // namespace

}  // namespace mirr::session
