// JSON forms of the domain records.
//
// Decoding is written by hand instead of through the JSON library's
// converters: those turn 1.5 into 1, 256 into 0 for an 8-bit field and accept
// numbers where text is expected, and every one of those must fail here.

#include "srvc/records/records.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <limits>
#include <sstream>
#include <type_traits>

namespace srvc::records {
namespace {

using In = nlohmann::json;
using Out = nlohmann::ordered_json;
using srvc::base::Error;
using srvc::base::Status;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- field lists ----
//
// One list per record, walked by both directions: `f(key, member)` for each
// field in the order it is written, `f(key, member, kOmitAbsent)` for an
// optional field that is left out of the text when absent. Each list serves
// a const record (encoding) and a mutable one (decoding).

struct OmitAbsent {};
constexpr OmitAbsent kOmitAbsent;

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <RecordOf<WorkspaceSettings> R, class F>
void Fields(R&, F&&) {}

template <RecordOf<AccessRule> R, class F>
void Fields(R& r, F&& f) {
  f("principal", r.Principal);
  f("class", r.Class);
  f("level", r.Level);
  f("negate", r.Negate);
  f("permissions", r.Permissions);
}

template <RecordOf<TokenAuthInfo> R, class F>
void Fields(R& t, F&& f) {
  f("auth_id", t.AuthID);
  f("permissions", t.Permissions);
}

template <RecordOf<UserProfile> R, class F>
void Fields(R& p, F&& f) {
  f("first_name", p.FirstName);
  f("last_name", p.LastName);
  f("nickname", p.Nickname);
  f("picture", p.Picture);
}

template <RecordOf<User> R, class F>
void Fields(R& u, F&& f) {
  f("id", u.ID);
  f("auth_id", u.AuthID);
  f("userspace_id", u.UserspaceID);
  f("email", u.Email);
  f("flags", u.Flags);
  f("last_login", u.LastLogin, kOmitAbsent);
  f("profile", u.Profile);
  f("ext_profile", u.ExtProfile);
}

template <RecordOf<UserPass> R, class F>
void Fields(R& p, F&& f) {
  f("user", p.User);
}

template <RecordOf<WorkspaceMetrics> R, class F>
void Fields(R& m, F&& f) {
  f("object_count", m.ObjectCount);
  f("storage_size", m.StorageSize);
}

template <RecordOf<Workspace> R, class F>
void Fields(R& w, F&& f) {
  f("id", w.ID);
  f("name", w.Name);
  f("owner_id", w.OwnerID);
  f("kind", w.Kind);
  f("visibility", w.Visibility);
  f("metrics", w.Metrics);
  f("settings", w.Settings);
}

template <RecordOf<WorkspacePassGroup> R, class F>
void Fields(R& g, F&& f) {
  f("group_id", g.GroupID);
  f("level", g.Level);
}

template <RecordOf<WorkspacePass> R, class F>
void Fields(R& p, F&& f) {
  f("workspace", p.Workspace);
  f("level", p.Level);
  f("groups", p.Groups);
}

template <RecordOf<AccessPass> R, class F>
void Fields(R& p, F&& f) {
  f("auth_info", p.AuthInfo);
  f("client_id", p.ClientID);
  f("user_pass", p.UserPass, kOmitAbsent);
  f("workspace_pass", p.WorkspacePass, kOmitAbsent);
}

template <RecordOf<Invite> R, class F>
void Fields(R& i, F&& f) {
  f("id", i.ID);
  f("inviter_id", i.InviterID);
  f("workspace_id", i.WorkspaceID);
  f("user_id", i.UserID);
  f("message", i.Message);
}

template <RecordOf<InviteArray> R, class F>
void Fields(R& a, F&& f) {
  f("entries", a.Entries);
}

template <RecordOf<VFSFileInfo> R, class F>
void Fields(R& fi, F&& f) {
  f("name", fi.Name);
  f("size", fi.Size);
  f("digest", fi.Digest);
}

// A type with a field list above.
template <class T>
concept Record = requires(T& r) {
  Fields(r, [](const char*, auto&, auto...) {});
};

// ---- encoding ----

Out Enc(const UUID& v) { return v.String(); }
Out Enc(const std::string& v) { return v; }
Out Enc(bool v) { return v; }
Out Enc(const Timestamp& v) { return v.Format(); }
template <class T>
requires std::is_integral_v<T> Out Enc(T v) { return v; }
// Declared ahead so that each finds the others for nested values.
template <Record T>
Out Enc(const T& record);
template <class T>
Out Enc(const std::optional<T>& v);
template <class T>
Out Enc(const std::vector<T>& v);

template <class T>
Out Enc(const std::optional<T>& v) {
  return v ? Enc(*v) : Out(nullptr);
}

template <class T>
Out Enc(const std::vector<T>& v) {
  Out a = Out::array();
  for (const auto& e : v) a.push_back(Enc(e));
  return a;
}

template <Record T>
Out Enc(const T& record) {
  Out o = Out::object();
  Fields(record, [&](const char* key, const auto& member, auto... omit) {
    if constexpr (sizeof...(omit) > 0) {
      if (!member) return;
    }
    o[key] = Enc(member);
  });
  return o;
}

// ---- decoding ----

std::string TypeName(const In& v) {
  if (v.is_number()) return "number";
  return v.type_name();  // "null", "object", "array", "string", "boolean"
}

Error Fail(const std::string& path, const std::string& what) {
  if (path.empty()) return Error("cannot decode JSON: " + what);
  return Error("cannot decode JSON at \"" + path + "\": " + what);
}

Error WrongType(const std::string& path, const char* want, const In& v) {
  return Fail(path, std::string("want ") + want + ", got " + TypeName(v));
}

std::string Join(const std::string& path, const char* key) { return path.empty() ? key : path + "." + key; }

template <class T>
Status Dec(const In& v, const std::string& path, T& out);

Status DecValue(const In& v, const std::string& path, UUID& out) {
  if (!v.is_string()) return WrongType(path, "a UUID string", v);
  QV_ASSIGN_OR_RETURN(auto id, UUID::Parse(v.get_ref<const std::string&>()));  // the parser's own text, unwrapped
  out = id;
  return {};
}

Status DecValue(const In& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return WrongType(path, "a string", v);
  out = v.get<std::string>();
  return {};
}

Status DecValue(const In& v, const std::string& path, bool& out) {
  if (!v.is_boolean()) return WrongType(path, "a boolean", v);
  out = v.get<bool>();
  return {};
}

Status DecValue(const In& v, const std::string& path, Timestamp& out) {
  if (!v.is_string()) return WrongType(path, "an RFC 3339 time string", v);
  auto t = Timestamp::Parse(v.get_ref<const std::string&>());
  if (!t.ok()) return Fail(path, t.error().Text());
  out = *t;
  return {};
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status
    DecValue(const In& v, const std::string& path, T& out) {
  using Limits = std::numeric_limits<T>;
  auto range = [&](const std::string& shown) {
    return Fail(path, "number " + shown + " out of range " + std::to_string(Limits::min()) + ".." +
                          std::to_string(Limits::max()));
  };
  if (v.is_number_float()) {
    // The parser keeps integers beyond 64 bits only as doubles; those are
    // out of range, not fractions, and the error should say so. The bounds
    // are min - 1 and max + 1: the 64-bit limits and the doubles just beyond
    // them round to the same power of two.
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) &&
        (d <= static_cast<double>(Limits::min()) - 1.0 || d >= static_cast<double>(Limits::max()) + 1.0)) {
      return range(v.dump());
    }
    return Fail(path, "number " + v.dump() + " is not an integer");
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(Limits::max())) return range(std::to_string(u));
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < 0 && !Limits::is_signed) return range(std::to_string(i));
    if (Limits::is_signed && (i < static_cast<int64_t>(Limits::min()) || i > static_cast<int64_t>(Limits::max()))) {
      return range(std::to_string(i));
    }
    out = static_cast<T>(i);
    return {};
  }
  return WrongType(path, "an integer", v);
}

template <class T>
Status DecValue(const In& v, const std::string& path, std::vector<T>& out) {
  if (!v.is_array()) return WrongType(path, "an array", v);
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    QV_RETURN_IF_ERROR(Dec(v[i], path + "[" + std::to_string(i) + "]", items[i]));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status DecValue(const In& v, const std::string& path, std::optional<T>& out) {
  T value{};
  QV_RETURN_IF_ERROR(Dec(v, path, value));
  out = std::move(value);
  return {};
}

// A record decodes key by key from its field list; the first failure stops.
template <Record T>
Status DecValue(const In& v, const std::string& path, T& record) {
  if (!v.is_object()) return WrongType(path, "an object", v);
  Status result;
  Fields(record, [&](const char* key, auto& member, auto...) {
    if (!result.ok()) return;
    auto it = v.find(key);
    if (it == v.end()) return;
    result = Dec(*it, Join(path, key), member);
  });
  return result;
}

// null clears an optional value or a list and leaves anything else as it is.
template <class T>
Status Dec(const In& v, const std::string& path, T& out) {
  if (v.is_null()) {
    if constexpr (IsOptional<T>::value) {
      out.reset();
    } else if constexpr (IsVector<T>::value) {
      out.clear();
    }
    return {};
  }
  return DecValue(v, path, out);
}

}  // namespace

template <class T>
std::string EncodeJson(const T& record) {
  return Enc(record).dump(-1, ' ', false, Out::error_handler_t::replace);
}

template <class T>
srvc::base::Result<T> DecodeJson(std::string_view text) {
  In value;
  try {
    // The stream form reads one value and stops, leaving any trailing bytes.
    std::istringstream in{std::string(text)};
    in >> value;
  } catch (const In::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto end = what.find("] "); !what.empty() && what[0] == '[' && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return Fail("", what);
  }
  T record{};
  QV_RETURN_IF_ERROR(Dec(value, "", record));
  return record;
}

#define SRVC_JSON_RECORD(T)                     \
  template std::string EncodeJson<T>(const T&); \
  template srvc::base::Result<T> DecodeJson<T>(std::string_view);

SRVC_JSON_RECORD(AccessRule)
SRVC_JSON_RECORD(AccessRules)
SRVC_JSON_RECORD(TokenAuthInfo)
SRVC_JSON_RECORD(AccessPass)
SRVC_JSON_RECORD(UserPass)
SRVC_JSON_RECORD(WorkspacePass)
SRVC_JSON_RECORD(WorkspacePassGroup)
SRVC_JSON_RECORD(Workspace)
SRVC_JSON_RECORD(WorkspaceMetrics)
SRVC_JSON_RECORD(WorkspaceSettings)
SRVC_JSON_RECORD(User)
SRVC_JSON_RECORD(UserProfile)
SRVC_JSON_RECORD(Invite)
SRVC_JSON_RECORD(InviteArray)
SRVC_JSON_RECORD(VFSFileInfo)

#undef SRVC_JSON_RECORD

}  // namespace srvc::records
