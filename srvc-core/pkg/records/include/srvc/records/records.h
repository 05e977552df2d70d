#pragma once
// Domain records of the account REST API and of the local store, with their
// JSON forms.
//
// JSON rules shared by every record:
//  - Encoding writes every key of the record, zero values included, in
//    declaration order; only `LastLogin`, `UserPass` and `WorkspacePass` are
//    left out when absent (and written when present, even if all zeros).
//  - UUIDs are 36-character lower-case strings; decoding accepts every form
//    of UUID::Parse and fails with the parser's own message.
//  - Numbers must be JSON integers within the field's range: no fraction, no
//    exponent, no numeric string.
//  - A list is either absent (JSON null) or present, maybe empty ([]).
//  - Decoding ignores undeclared keys, keeps the zero value for a missing key,
//    and treats null as "no change" for a field that is neither optional nor
//    a list. A null element of a list of records decodes to an absent element.
//  - Decoding reads the first JSON value of the text and ignores what follows.
//  - Texts are written as UTF-8; invalid bytes are replaced by U+FFFD rather
//    than failing the encoding.

#include "srvc/base/error.h"
#include "srvc/records/timestamp.h"
#include "srvc/records/uuid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace srvc::records {

using AccessClass = uint16_t;    // a value of AccessRule.Class
using AccessLevel = uint16_t;    // a value of AccessRule.Level; smaller is stronger
using PermissionMask = uint8_t;  // bits of AccessRule.Permission
using UserFlags = uint64_t;      // copied unchanged, never interpreted here
using APIRole = std::string;

// A list that may be absent: its JSON form is then null rather than [].
template <class T>
using List = std::optional<std::vector<T>>;

inline constexpr AccessClass kClassUser = 0;
inline constexpr AccessClass kClassWorkspace = 1;
inline constexpr AccessClass kClassGroup = 2;

inline constexpr AccessLevel kLevelOwner = 0;
inline constexpr AccessLevel kLevelAdmin = 32;
inline constexpr AccessLevel kLevelWriter = 64;
inline constexpr AccessLevel kLevelReader = 96;
inline constexpr AccessLevel kLevelNoAccess = 65535;

inline constexpr PermissionMask kPermissionNone = 0;
inline constexpr PermissionMask kPermissionCreate = 1;
inline constexpr PermissionMask kPermissionRead = 2;
inline constexpr PermissionMask kPermissionUpdate = 4;
inline constexpr PermissionMask kPermissionGrant = 8;
inline constexpr PermissionMask kPermissionRemove = 16;

struct AccessRule {
  UUID Principal;
  AccessClass Class = kClassUser;
  AccessLevel Level = kLevelOwner;
  bool Negate = false;
  PermissionMask Permissions = kPermissionNone;
  friend bool operator==(const AccessRule&, const AccessRule&) = default;
};

// Ordered: later rules override earlier ones (see srvc/records/access.h). The whole
// list is a plain vector: an empty list encodes as [] and null decodes as empty.
using AccessRules = std::vector<AccessRule>;

struct TokenAuthInfo {
  std::string AuthID;
  List<std::string> Permissions;
  friend bool operator==(const TokenAuthInfo&, const TokenAuthInfo&) = default;
};

struct UserProfile {
  std::string FirstName;
  std::string LastName;
  std::string Nickname;
  std::string Picture;
  friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

struct User {
  UUID ID;
  std::string AuthID;
  UUID UserspaceID;
  std::string Email;
  UserFlags Flags = 0;
  std::optional<Timestamp> LastLogin;
  UserProfile Profile;
  UserProfile ExtProfile;
  friend bool operator==(const User&, const User&) = default;
};

struct UserPass {
  ::srvc::records::User User;
  friend bool operator==(const UserPass&, const UserPass&) = default;
};

struct WorkspaceMetrics {
  int64_t ObjectCount = 0;
  int64_t StorageSize = 0;
  friend bool operator==(const WorkspaceMetrics&, const WorkspaceMetrics&) = default;
};

// Carries nothing; any JSON object decodes into it.
struct WorkspaceSettings {
  friend bool operator==(const WorkspaceSettings&, const WorkspaceSettings&) = default;
};

struct Workspace {
  UUID ID;
  std::string Name;
  UUID OwnerID;
  std::string Kind;
  std::string Visibility;
  WorkspaceMetrics Metrics;
  WorkspaceSettings Settings;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct WorkspacePassGroup {
  UUID GroupID;
  AccessLevel Level = kLevelOwner;
  friend bool operator==(const WorkspacePassGroup&, const WorkspacePassGroup&) = default;
};

struct WorkspacePass {
  ::srvc::records::Workspace Workspace;
  AccessLevel Level = kLevelOwner;
  // An element is absent where the backend sent null.
  List<std::optional<WorkspacePassGroup>> Groups;
  friend bool operator==(const WorkspacePass&, const WorkspacePass&) = default;
};

struct AccessPass {
  TokenAuthInfo AuthInfo;
  std::string ClientID;
  std::optional<::srvc::records::UserPass> UserPass;
  std::optional<::srvc::records::WorkspacePass> WorkspacePass;
  friend bool operator==(const AccessPass&, const AccessPass&) = default;
};

struct Invite {
  UUID ID;
  UUID InviterID;
  UUID WorkspaceID;
  UUID UserID;
  std::string Message;
  friend bool operator==(const Invite&, const Invite&) = default;
};

struct InviteArray {
  // An element is absent where the backend sent null.
  List<std::optional<Invite>> Entries;
  friend bool operator==(const InviteArray&, const InviteArray&) = default;
};

struct VFSFileInfo {
  std::string Name;
  int64_t Size = 0;
  std::string Digest;
  friend bool operator==(const VFSFileInfo&, const VFSFileInfo&) = default;
};

// The JSON text of a record, compact, without a trailing line end.
// Defined for every record above and for AccessRules.
template <class T>
std::string EncodeJson(const T& record);

// The record read from the first JSON value of `text`; whatever follows that
// value is ignored. Defined for the same types as EncodeJson. A UUID field that
// does not parse fails with the UUID parser's error unchanged; other failures
// name the offending key path.
template <class T>
srvc::base::Result<T> DecodeJson(std::string_view text);

}  // namespace srvc::records
