// JSON forms of the domain records.
//
// Decoding is written by hand instead of through the JSON library's
// converters: those turn 1.5 into 1, 256 into 0 for an 8-bit field and accept
// numbers where text is expected, and every one of those must fail here.

#include "srvc/records.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <sstream>
#include <type_traits>

namespace srvc {
namespace {

using In = nlohmann::json;
using Out = nlohmann::ordered_json;
using qv::Error;
using qv::Status;

// Lets Dec choose at compile time what null does. It matches the plain type only, which is what
// Dec deduces from its output reference.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- encoding ----

Out Enc(const UUID& v) { return v.String(); }
// Pass a std::string, not a literal: a char pointer converts to bool in preference to std::string
// and would be encoded as true.
Out Enc(const std::string& v) { return v; }
Out Enc(bool v) { return v; }
Out Enc(const Timestamp& v) { return v.Format(); }
// Limited to integers. A floating-point member would need an overload of its own, because without
// one it would convert to bool and come out as true or false.
template <class T>
  requires std::is_integral_v<T>
Out Enc(T v) {
  return v;
}
// Reads nothing from the settings; the key still appears in the parent, with {} as its value.
Out Enc(const WorkspaceSettings&) { return Out::object(); }
// Declared ahead so that the list and optional templates below find them.
Out Enc(const AccessRule& r);
// Argument lookup does not search this unnamed namespace, so a template below sees only the
// overloads declared before it. A new record used inside a list or an optional needs a declaration
// here too.
Out Enc(const WorkspacePassGroup& g);
Out Enc(const Invite& i);
template <class T>
Out Enc(const std::vector<T>& v);

// An empty optional becomes null and its key stays. A record that should drop the key must test
// the member itself, as User does for last_login.
template <class T>
Out Enc(const std::optional<T>& v) {
  return v ? Enc(*v) : Out(nullptr);
}

// Keeps the order of the elements; an empty list gives [], not null.
template <class T>
Out Enc(const std::vector<T>& v) {
  Out a = Out::array();
  for (const auto& e : v) a.push_back(Enc(e));
  return a;
}

// Out preserves insertion order, so the order of these assignments is the order of keys in the
// text. The same holds for the records below.
Out Enc(const AccessRule& r) {
  Out o = Out::object();
  o["principal"] = Enc(r.Principal);
  o["class"] = Enc(r.Class);
  o["level"] = Enc(r.Level);
  o["negate"] = Enc(r.Negate);
  o["permissions"] = Enc(r.Permissions);
  return o;
}

Out Enc(const TokenAuthInfo& t) {
  Out o = Out::object();
  o["auth_id"] = Enc(t.AuthID);
  o["permissions"] = Enc(t.Permissions);
  return o;
}

Out Enc(const UserProfile& p) {
  Out o = Out::object();
  o["first_name"] = Enc(p.FirstName);
  o["last_name"] = Enc(p.LastName);
  o["nickname"] = Enc(p.Nickname);
  o["picture"] = Enc(p.Picture);
  return o;
}

Out Enc(const User& u) {
  Out o = Out::object();
  o["id"] = Enc(u.ID);
  o["auth_id"] = Enc(u.AuthID);
  o["userspace_id"] = Enc(u.UserspaceID);
  o["email"] = Enc(u.Email);
  o["flags"] = Enc(u.Flags);
  // Left out when unset. Decoding skips a missing key, so a fresh record gets the same empty value
  // back.
  if (u.LastLogin) o["last_login"] = Enc(*u.LastLogin);
  o["profile"] = Enc(u.Profile);
  o["ext_profile"] = Enc(u.ExtProfile);
  return o;
}

Out Enc(const UserPass& p) {
  Out o = Out::object();
  o["user"] = Enc(p.User);
  return o;
}

Out Enc(const WorkspaceMetrics& m) {
  Out o = Out::object();
  o["object_count"] = Enc(m.ObjectCount);
  o["storage_size"] = Enc(m.StorageSize);
  return o;
}

Out Enc(const Workspace& w) {
  Out o = Out::object();
  o["id"] = Enc(w.ID);
  o["name"] = Enc(w.Name);
  o["owner_id"] = Enc(w.OwnerID);
  o["kind"] = Enc(w.Kind);
  o["visibility"] = Enc(w.Visibility);
  o["metrics"] = Enc(w.Metrics);
  o["settings"] = Enc(w.Settings);
  return o;
}

Out Enc(const WorkspacePassGroup& g) {
  Out o = Out::object();
  o["group_id"] = Enc(g.GroupID);
  o["level"] = Enc(g.Level);
  return o;
}

Out Enc(const WorkspacePass& p) {
  Out o = Out::object();
  o["workspace"] = Enc(p.Workspace);
  o["level"] = Enc(p.Level);
  o["groups"] = Enc(p.Groups);
  return o;
}

Out Enc(const AccessPass& p) {
  Out o = Out::object();
  o["auth_info"] = Enc(p.AuthInfo);
  o["client_id"] = Enc(p.ClientID);
  // Unset passes are omitted, while a pass that is set but holds only defaults is still written,
  // so the two states stay distinct in the text.
  if (p.UserPass) o["user_pass"] = Enc(*p.UserPass);
  if (p.WorkspacePass) o["workspace_pass"] = Enc(*p.WorkspacePass);
  return o;
}

Out Enc(const Invite& i) {
  Out o = Out::object();
  o["id"] = Enc(i.ID);
  o["inviter_id"] = Enc(i.InviterID);
  o["workspace_id"] = Enc(i.WorkspaceID);
  o["user_id"] = Enc(i.UserID);
  o["message"] = Enc(i.Message);
  return o;
}

Out Enc(const InviteArray& a) {
  Out o = Out::object();
  o["entries"] = Enc(a.Entries);
  return o;
}

Out Enc(const VFSFileInfo& f) {
  Out o = Out::object();
  o["name"] = Enc(f.Name);
  o["size"] = Enc(f.Size);
  o["digest"] = Enc(f.Digest);
  return o;
}

// ---- decoding ----

std::string TypeName(const In& v) {
  if (v.is_number()) return "number";
  return v.type_name();  // "null", "object", "array", "string", "boolean"
}

// An empty path means the top-level value, and the message then names no place. With path
// "a[2].id" the text starts: cannot decode JSON at "a[2].id".
Error Fail(const std::string& path, const std::string& what) {
  if (path.empty()) return Error("cannot decode JSON: " + what);
  return Error("cannot decode JSON at \"" + path + "\": " + what);
}

Error WrongType(const std::string& path, const char* want, const In& v) {
  return Fail(path, std::string("want ") + want + ", got " + TypeName(v));
}

// No dot is put before a top-level key: "" and "id" give "id", while "a[2]" and "id" give
// "a[2].id".
std::string Join(const std::string& path, const char* key) { return path.empty() ? key : path + "." + key; }

// Lists, optionals and records call back into this, so it is declared before them. Its body must
// stay below the last DecValue overload, since it finds only those declared above it.
template <class T>
Status Dec(const In& v, const std::string& path, T& out);

Status DecValue(const In& v, const std::string& path, UUID& out) {
  if (!v.is_string()) return WrongType(path, "a UUID string", v);
  auto id = UUID::Parse(v.get_ref<const std::string&>());
  // Such an error carries no field path: a ten-character id reports just "invalid UUID length:
  // 10", unlike a bad timestamp, which goes through Fail.
  if (!id.ok()) return id.error();  // the parser's own text, unwrapped
  out = *id;
  return {};
}

Status DecValue(const In& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return WrongType(path, "a string", v);
  out = v.get<std::string>();
  return {};
}

// Numbers and text such as 0 or "true" are refused, not converted.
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
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status DecValue(const In& v, const std::string& path, T& out) {
  using Limits = std::numeric_limits<T>;
  // For an 8-bit unsigned member, 256 gives "number 256 out of range 0..255"; to_string widens
  // small types, so the limits print as digits, not characters.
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
    // For an 8-bit unsigned member the bounds are -1 and 256, so 256.0 is out of range, while 1.5
    // and also 7.0 fall through to "is not an integer": a number written with a point or exponent
    // is refused even when whole.
    if (std::isfinite(d) && d == std::floor(d) &&
        (d <= static_cast<double>(Limits::min()) - 1.0 || d >= static_cast<double>(Limits::max()) + 1.0)) {
      return range(v.dump());
    }
    return Fail(path, "number " + v.dump() + " is not an integer");
  }
  // Must come before the signed branch, because is_number_integer() is true for unsigned values as
  // well. Read as int64_t, 18446744073709551615 would turn into -1.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(Limits::max())) return range(std::to_string(u));
    out = static_cast<T>(u);
    return {};
  }
  // The parser stores numbers without a minus sign as unsigned, so parsed text gets here only with
  // one, as in -5 or -0.
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < 0 && !Limits::is_signed) return range(std::to_string(i));
    // The is_signed test guards the casts: the maximum of uint64_t cast to int64_t is -1, and
    // without the guard even -0 would count as too large.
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
  // Elements are decoded into a separate list, so a failure leaves the caller's list as it was and
  // success replaces it instead of appending. A null element keeps its default value, so [null]
  // for a list of strings gives one empty string.
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto st = Dec(v[i], path + "[" + std::to_string(i) + "]", items[i]); !st.ok()) return st;
  }
  out = std::move(items);
  return {};
}

template <class T>
Status DecValue(const In& v, const std::string& path, std::optional<T>& out) {
  // Null was already handled by Dec, so a value is present here. It is decoded from defaults, not
  // merged into what the optional held; {} therefore yields a set optional with a default record.
  T value{};
  if (auto st = Dec(v, path, value); !st.ok()) return st;
  out = std::move(value);
  return {};
}

// Records: `fields` is called with a function that decodes one key.
template <class F>
Status DecObject(const In& v, const std::string& path, F fields) {
  if (!v.is_object()) return WrongType(path, "an object", v);
  Status result;
  auto field = [&](const char* key, auto& member) {
    // After the first failure the remaining calls do nothing, so the error reported is the first
    // in the order of the field list, not of the JSON text. Members decoded before it keep their
    // new values.
    if (!result.ok()) return;
    auto it = v.find(key);
    // A missing key is no error and leaves the member untouched. Keys that the field list does not
    // name are never looked at, so they are ignored.
    if (it == v.end()) return;
    result = Dec(*it, Join(path, key), member);
  };
  fields(field);
  return result;
}

// Accepts an object with whatever keys and stores nothing; a value of another type, except null,
// still fails.
Status DecValue(const In& v, const std::string& path, WorkspaceSettings&) {
  return DecObject(v, path, [](auto&) {});
}

// The keys must match those written by the Enc overload for the same record. A misspelled one
// would go unnoticed here, because it just looks like a missing key.
Status DecValue(const In& v, const std::string& path, AccessRule& r) {
  return DecObject(v, path, [&](auto& f) {
    f("principal", r.Principal);
    f("class", r.Class);
    f("level", r.Level);
    f("negate", r.Negate);
    f("permissions", r.Permissions);
  });
}

Status DecValue(const In& v, const std::string& path, TokenAuthInfo& t) {
  return DecObject(v, path, [&](auto& f) {
    f("auth_id", t.AuthID);
    f("permissions", t.Permissions);
  });
}

Status DecValue(const In& v, const std::string& path, UserProfile& p) {
  return DecObject(v, path, [&](auto& f) {
    f("first_name", p.FirstName);
    f("last_name", p.LastName);
    f("nickname", p.Nickname);
    f("picture", p.Picture);
  });
}

Status DecValue(const In& v, const std::string& path, User& u) {
  return DecObject(v, path, [&](auto& f) {
    f("id", u.ID);
    f("auth_id", u.AuthID);
    f("userspace_id", u.UserspaceID);
    f("email", u.Email);
    f("flags", u.Flags);
    // Both null and a missing key leave this unset in a fresh record, which Enc then writes by
    // omitting the key.
    f("last_login", u.LastLogin);
    f("profile", u.Profile);
    f("ext_profile", u.ExtProfile);
  });
}

Status DecValue(const In& v, const std::string& path, UserPass& p) {
  return DecObject(v, path, [&](auto& f) { f("user", p.User); });
}

Status DecValue(const In& v, const std::string& path, WorkspaceMetrics& m) {
  return DecObject(v, path, [&](auto& f) {
    f("object_count", m.ObjectCount);
    f("storage_size", m.StorageSize);
  });
}

Status DecValue(const In& v, const std::string& path, Workspace& w) {
  return DecObject(v, path, [&](auto& f) {
    f("id", w.ID);
    f("name", w.Name);
    f("owner_id", w.OwnerID);
    f("kind", w.Kind);
    f("visibility", w.Visibility);
    f("metrics", w.Metrics);
    f("settings", w.Settings);
  });
}

Status DecValue(const In& v, const std::string& path, WorkspacePassGroup& g) {
  return DecObject(v, path, [&](auto& f) {
    f("group_id", g.GroupID);
    f("level", g.Level);
  });
}

Status DecValue(const In& v, const std::string& path, WorkspacePass& p) {
  return DecObject(v, path, [&](auto& f) {
    f("workspace", p.Workspace);
    f("level", p.Level);
    f("groups", p.Groups);
  });
}

Status DecValue(const In& v, const std::string& path, AccessPass& p) {
  return DecObject(v, path, [&](auto& f) {
    f("auth_info", p.AuthInfo);
    f("client_id", p.ClientID);
    f("user_pass", p.UserPass);
    f("workspace_pass", p.WorkspacePass);
  });
}

Status DecValue(const In& v, const std::string& path, Invite& i) {
  return DecObject(v, path, [&](auto& f) {
    f("id", i.ID);
    f("inviter_id", i.InviterID);
    f("workspace_id", i.WorkspaceID);
    f("user_id", i.UserID);
    f("message", i.Message);
  });
}

Status DecValue(const In& v, const std::string& path, InviteArray& a) {
  return DecObject(v, path, [&](auto& f) { f("entries", a.Entries); });
}

Status DecValue(const In& v, const std::string& path, VFSFileInfo& fi) {
  return DecObject(v, path, [&](auto& f) {
    f("name", fi.Name);
    f("size", fi.Size);
    f("digest", fi.Digest);
  });
}

// null clears an optional value or a list and leaves anything else as it is.
template <class T>
Status Dec(const In& v, const std::string& path, T& out) {
  // Runs before any type check, so null is accepted for members of each type. At the top level,
  // the text null decodes to a default record.
  if (v.is_null()) {
    // The branches are chosen at compile time because reset() and clear() do not exist on every T.
    // A std::string is not a vector here, so null does not empty it.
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
  // Prints on one line, with non-ASCII text unescaped. The replace handler turns invalid UTF-8
  // into the replacement character; the default handler would throw on such a string.
  return Enc(record).dump(-1, ' ', false, Out::error_handler_t::replace);
}

template <class T>
qv::Result<T> DecodeJson(std::string_view text) {
  In value;
  // Only parsing can fail by exception here, and empty text is one such case; the decoding below
  // reports through Status.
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
  // Starts from default values, which is what members with missing or null keys end up with. On
  // failure the partly filled record is dropped and only the error is returned.
  T record{};
  if (auto st = Dec(value, "", record); !st.ok()) return st.error();
  return record;
}

// The template bodies live in this source file, so other files can link only against the types
// listed below. A new record needs an Enc overload, a DecValue overload and a line here.
#define SRVC_JSON_RECORD(T)                    \
  template std::string EncodeJson<T>(const T&); \
  template qv::Result<T> DecodeJson<T>(std::string_view);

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

}  // namespace srvc
