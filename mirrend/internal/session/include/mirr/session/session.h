#pragma once
// Who is calling and against which backend, and the in-memory registry of
// per-session state (token, offline mode).
//
// The daemon keeps no credentials of its own: local clients hand over a
// session's token and switch it offline or online, and both live here only
// for the life of the process.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace srvc::records {
struct User;
}

namespace mirr::session {

// Built per request from the request metadata. Values are taken as they
// arrive; any of them may be empty.
struct Session {
  std::string ClientName;  // the local client's name: IPC sender, source tag of local changes
  std::string API;         // base URL of the backend's REST side
  std::string GrpcAPI;     // URL of the backend's gRPC side
  std::string Account;     // the account's e-mail address

  // The session's identity everywhere in the daemon: API, exactly three
  // blanks, Account. ClientName and GrpcAPI are not part of it, so clients
  // that differ only there share one token, offline state and change stream.
  std::string Key() const;

  friend bool operator==(const Session&, const Session&) = default;
};

// State of one session key.
struct SessionData {
  std::string Token;     // empty until a token is handed over
  bool Offline = false;  // true only while OfflineUser is set
  // The user that answers for the account while offline. Never changed once
  // stored, so copies may share it.
  std::shared_ptr<const srvc::records::User> OfflineUser;
  std::string API;      // copied from the Session when the token is handed over
  std::string GrpcAPI;  // likewise
  std::string Account;  // likewise
};

// Session key -> SessionData under a reader/writer lock. Readers always get
// copies, so no reader races an Update. Entries are added or changed, never
// removed. This lock is innermost: update functions must not call back into
// the map or take other locks.
class SessionDataMap {
 public:
  // A copy of the entry of the session's key; the zero record when the key
  // was never updated. Never creates an entry.
  SessionData Get(const Session& session) const;

  // Creates the entry of the session's key if there is none (all empty), then
  // calls `update` on it under the write lock. `update` only assigns fields.
  void Update(const Session& session, const std::function<void(SessionData&)>& update);

  // A copy of every entry, taken under one read lock. Later updates do not
  // change the returned map.
  std::map<std::string, SessionData> GetAll() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, SessionData> data_;
};

// The process-wide session registry (empty at start).
SessionDataMap& Sessions();

// A random version-4 UUID in 36-character lower-case form, made once per
// process and sent to the backend as the client id.
const std::string& ClientID();

}  // namespace mirr::session
