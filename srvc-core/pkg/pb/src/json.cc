/*
 * Converts protobuf messages to and from a plain JSON form by walking their descriptors through
 * reflection, and decodes standard proto3 JSON through the protobuf library. In the plain form
 * keys are the declared field names, enums and 64-bit integers are bare numbers, and fields with
 * zero values are left out. Encoding recurses through AppendMessage, AppendValue and AppendMap
 * into one string. Decoding checks the nesting depth, parses the text into a tree and recurses
 * through ReadMessage, ReadField and ReadValue. The first error ends either walk, and the decoders
 * of a single message then leave their target empty.
 */
#include "srvc/pb/json.h"

#include "srvc/base/base64.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace srvc::pb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Json = nlohmann::ordered_json;

// ---- encoding ----

void AppendQuoted(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += '"';
  // At the top of the loop i stands on a byte not yet handled: ASCII advances it by one, a valid
  // sequence by its length.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:
          if (c < 0x20) {
            *out += "\\u00";
            *out += kHex[c >> 4];
            *out += kHex[c & 15];
          } else {
            *out += char(c);
          }
      }
      ++i;
      continue;
    }
    // Copy a valid UTF-8 sequence; replace anything else by U+FFFD so the
    // output is always valid JSON.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // A stray continuation byte (0x80 to 0xBF) has length 0 and fails here, as do lead bytes above
    // 0xF4 and sequences cut off by the end of the text.
    bool valid = len > 0 && c <= 0xF4 && i + len <= s.size();
    // The mask keeps the payload bits of the lead byte, and each following byte adds six more. For
    // C3 A9 that is 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Well-formed bits are not enough: overlong forms, surrogates and values above 0x10FFFF are
      // refused. C0 AF decodes to 0x2F, which is below 0x80 and so invalid as two bytes.
      valid = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
              (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    }
    if (valid) {
      out->append(s.substr(i, len));
      i += len;
    } else {
      *out += "\\ufffd";
      // Skipping just one byte lets the text resume at once: a lone C3 followed by "A" gives the
      // replacement character and then "A".
      ++i;
    }
  }
  *out += '"';
}

// Writes the shortest digits that read back as the same value. It is instantiated for float and
// double separately, so the float 0.1 comes out as "0.1" and not with the extra digits it would
// show as a double.
template <class F>
srvc::base::Status AppendFloat(F value, std::string* out) {
  // JSON has no number for NaN or infinity, so the whole encoding fails.
  if (std::isnan(value) || std::isinf(value)) {
    return srvc::base::Error("plain JSON: unsupported float value " + std::to_string(value));
  }
  // Fixed notation is used only from 1e-6 up to below 1e21, which bounds the text well under 64
  // characters. Widening that range would need a larger buffer, as the result code of to_chars is
  // not examined.
  char buf[64];
  F abs = std::fabs(value);
  // Zero is excluded because it is below 1e-6 and would otherwise get an exponent.
  bool sci = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto res =
      std::to_chars(buf, buf + sizeof buf, value, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (sci) {
    // Exponents are written without a leading zero ("1e-7", "1e+21").
    auto e = text.find('e');
    // to_chars writes at least two exponent digits. In "1e-07" the "e" is at 1 and the zero at 3,
    // so erasing one character gives "1e-7"; "1e+21" has no zero there and stays.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  *out += text;
  return {};
}

// Declared ahead because AppendValue and AppendMessage call each other for nested messages.
srvc::base::Status AppendMessage(const Message& m, std::string* out);

// One value of field `f`: element `index` of a repeated field, or the
// singular value when index < 0.
srvc::base::Status AppendValue(const Message& m, const FieldDescriptor* f, int index, std::string* out) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      *out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return {};
    // Standard proto3 JSON puts 64-bit integers in quotes; here they are bare, so a reader that
    // holds numbers as doubles loses digits above 2^53.
    case FieldDescriptor::CPPTYPE_INT64:
      *out += std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT32:
      *out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT64:
      *out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      return {};
    // The raw number is written, so a value that the enum does not declare is kept.
    case FieldDescriptor::CPPTYPE_ENUM:
      *out += std::to_string(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      *out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      return {};
    case FieldDescriptor::CPPTYPE_FLOAT:
      return AppendFloat(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), out);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return AppendFloat(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), out);
    case FieldDescriptor::CPPTYPE_STRING: {
      // The reference getters may return the stored string or fill scratch and return that, so
      // scratch has to live as long as s.
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      // Strings and bytes share one C++ type, and only the declared type tells them apart.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        *out += '"';
        *out += srvc::base::Base64Encode(s);
        *out += '"';
      } else {
        AppendQuoted(s, out);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return AppendMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), out);
  }
  return srvc::base::Error("plain JSON: unsupported field type");
}

// Decides which fields AppendMessage leaves out. The value counts, not presence, for scalars: an
// optional integer explicitly set to 0 is omitted. It is not applied to list elements or map
// values, so a list [0, 1] keeps its zero.
bool IsZero(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  // This must come first, as the singular getters below abort on a repeated field.
  if (f->is_repeated()) return r->FieldSize(m, f) == 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(m, f, &scratch).empty();
    }
    // A submessage is zero only when it is absent; one that is present but empty is written as
    // "{}".
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(m, f);
  }
  return false;
}

// The text of a map key as a JSON object key.
std::string MapKeyText(const Message& entry, const FieldDescriptor* key) {
  const Reflection* r = entry.GetReflection();
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, key));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, key));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, key));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, key));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(entry, key) ? "true" : "false";
    // Protobuf allows only integers, bool and string as map keys, so string is what remains.
    default:
      return r->GetString(entry, key);
  }
}

// Reflection shows a map as a repeated field of entry messages, each with a key and a value.
// Values are written even when zero, as in {"a":0}.
srvc::base::Status AppendMap(const Message& m, const FieldDescriptor* f, std::string* out) {
  const Reflection* r = m.GetReflection();
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  // Keys are sorted as text, so the integer keys 9 and 10 come out as "10", "9". The pointers
  // refer to entries inside m, which stays unchanged meanwhile.
  std::vector<std::pair<std::string, const Message*>> entries;
  for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
    const Message& e = r->GetRepeatedMessage(m, f, i);
    entries.emplace_back(MapKeyText(e, key), &e);
  }
  // Sorted keys make the text deterministic; stable sort keeps the last
  // duplicate last, which is the one a decoder keeps.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  *out += '{';
  bool first = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Equal keys are neighbours after the sort, so skipping an entry whose successor has the same
    // key leaves only the last one.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (!first) *out += ',';
    first = false;
    AppendQuoted(entries[i].first, out);
    *out += ':';
    QV_RETURN_IF_ERROR(AppendValue(*entries[i].second, value, -1, out));
  }
  *out += '}';
  return {};
}

// Fields appear in the order of their declaration; unknown fields and extensions are not visited.
// On an error the text written so far stays in out, and the caller has to drop it.
srvc::base::Status AppendMessage(const Message& m, std::string* out) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  *out += '{';
  bool first = true;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (IsZero(m, f)) continue;
    // The comma depends on what was written, not on i, because zero fields are skipped.
    if (!first) *out += ',';
    first = false;
    AppendQuoted(f->name(), out);
    *out += ':';
    // A map field also counts as repeated, so testing for repeated first would write it as an
    // array of entry objects.
    if (f->is_map()) {
      QV_RETURN_IF_ERROR(AppendMap(m, f, out));
    } else if (f->is_repeated()) {
      *out += '[';
      for (int k = 0, n = r->FieldSize(m, f); k < n; ++k) {
        if (k > 0) *out += ',';
        QV_RETURN_IF_ERROR(AppendValue(m, f, k, out));
      }
      *out += ']';
    } else {
      QV_RETURN_IF_ERROR(AppendValue(m, f, -1, out));
    }
  }
  *out += '}';
  return {};
}

// ---- decoding ----

srvc::base::Error TypeError(const Json& v, const FieldDescriptor* f, std::string_view want) {
  return srvc::base::Error("plain JSON: cannot decode " + std::string(v.type_name()) + " into field \"" + f->name() +
                           "\" of " + f->containing_type()->full_name() + " (" + std::string(want) + ")");
}

// The special cases go first because the C++ type name of a bytes field is just "string", which
// would not tell the reader of the error that Base64 is expected.
std::string_view TypeWord(const FieldDescriptor* f) {
  if (f->type() == FieldDescriptor::TYPE_BYTES) return "bytes as Base64 text";
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) return "enum number";
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return "object";
  return f->cpp_type_name();
}

// Folds only A to Z, independent of the locale; other bytes must be equal.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An exact name wins over one that differs in case, wherever it is declared: with fields "Name"
// and "name", the key "name" finds the second, while "NAME" finds the first. Underscores count, so
// "workspaceId" does not find "workspace_id".
const FieldDescriptor* FindField(const Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->name() == key) return d->field(i);
  }
  for (int i = 0; i < d->field_count(); ++i) {
    if (AsciiEqualFold(d->field(i)->name(), key)) return d->field(i);
  }
  return nullptr;
}

// An integer JSON number within [lo, hi]; numbers with a fraction or an
// exponent are not integers.
template <class T>
bool IntegerIn(const Json& v, T* out) {
  if (!v.is_number_integer()) return false;
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each kind
  // is checked in its own type. For int32, 2147483648 is over the maximum and refused here.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  int64_t i = v.get<int64_t>();
  if constexpr (std::is_signed_v<T>) {
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
  } else {
    // The sign test goes first, since -1 cast to uint64_t would be a huge number.
    if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return false;
  }
  *out = static_cast<T>(i);
  return true;
}

// Declared ahead because ReadValue and ReadMessage call each other.
srvc::base::Status ReadMessage(const Json& v, Message* m);

// Reads `v` as one value of `f` into `m`: adds an element when `f` is
// repeated, sets the field otherwise. A null value gives the zero value.
srvc::base::Status ReadValue(const Json& v, const FieldDescriptor* f, Message* m) {
  const Reflection* r = m->GetReflection();
  // Scalars are checked before they are added or set, so one of the wrong type leaves the field as
  // it was.
  const bool add = f->is_repeated();
  const bool null = v.is_null();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t x = 0;
      if (!null && !IntegerIn(v, &x)) return TypeError(v, f, TypeWord(f));
      add ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x = 0;
      if (!null && !IntegerIn(v, &x)) return TypeError(v, f, TypeWord(f));
      add ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x = 0;
      if (!null && !IntegerIn(v, &x)) return TypeError(v, f, TypeWord(f));
      add ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x = 0;
      if (!null && !IntegerIn(v, &x)) return TypeError(v, f, TypeWord(f));
      add ? r->AddUInt64(m, f, x) : r->SetUInt64(m, f, x);
      return {};
    }
    // Only numbers are taken, to match what AppendValue writes; an enum name in quotes is a type
    // error.
    case FieldDescriptor::CPPTYPE_ENUM: {
      int32_t x = 0;
      if (!null && !IntegerIn(v, &x)) return TypeError(v, f, TypeWord(f));
      add ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool x = false;
      if (!null) {
        if (!v.is_boolean()) return TypeError(v, f, TypeWord(f));
        x = v.get<bool>();
      }
      add ? r->AddBool(m, f, x) : r->SetBool(m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double x = 0;
      if (!null) {
        if (!v.is_number()) return TypeError(v, f, TypeWord(f));
        x = v.get<double>();
      }
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        // The range is tested before narrowing, as casting a double beyond the float range is
        // undefined. 1e39 is refused for a float, whose maximum is about 3.4e38.
        if (std::fabs(x) > FLT_MAX) return TypeError(v, f, TypeWord(f));
        add ? r->AddFloat(m, f, float(x)) : r->SetFloat(m, f, float(x));
      } else {
        add ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string x;
      if (!null) {
        if (!v.is_string()) return TypeError(v, f, TypeWord(f));
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          auto bytes = srvc::base::Base64Decode(v.get_ref<const std::string&>());
          if (!bytes.ok()) return TypeError(v, f, TypeWord(f));
          x = std::move(*bytes);
        } else {
          x = v.get<std::string>();
        }
      }
      add ? r->AddString(m, f, std::move(x)) : r->SetString(m, f, std::move(x));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!null && !v.is_object()) return TypeError(v, f, TypeWord(f));
      // MutableMessage returns the submessage already there, so two keys that differ only in case
      // fill the same one in turn. A null list element still adds an empty message, because
      // ReadMessage accepts null.
      Message* sub = add ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return ReadMessage(v, sub);
    }
  }
  return srvc::base::Error("plain JSON: unsupported field type");
}

// JSON object keys are text, so numeric and bool map keys have to be parsed back from it, undoing
// MapKeyText.
srvc::base::Status ReadMapKey(const std::string& text, const FieldDescriptor* key, Message* entry) {
  const Reflection* r = entry->GetReflection();
  auto bad = [&] {
    return srvc::base::Error("plain JSON: map key \"" + text + "\" of field \"" + key->containing_type()->name() +
                             "\" is not a " + key->cpp_type_name());
  };
  // The whole text must be consumed, so "12x" and "" fail, as do "+1", " 1", numbers out of range
  // and, for unsigned keys, "-1".
  auto parse = [&](auto* x) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), *x);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
  };
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t x;
      if (!parse(&x)) return bad();
      r->SetInt32(entry, key, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      if (!parse(&x)) return bad();
      r->SetInt64(entry, key, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x;
      if (!parse(&x)) return bad();
      r->SetUInt32(entry, key, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x;
      if (!parse(&x)) return bad();
      r->SetUInt64(entry, key, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (text != "true" && text != "false") return bad();
      r->SetBool(entry, key, text == "true");
      return {};
    default:
      r->SetString(entry, key, text);
      return {};
  }
}

// Applies the rules for null before any value is read: maps, lists and submessages are cleared,
// and singular scalars keep what they hold.
srvc::base::Status ReadField(const Json& v, const FieldDescriptor* f, Message* m) {
  const Reflection* r = m->GetReflection();
  if (f->is_map()) {
    if (v.is_null()) {
      r->ClearField(m, f);
      return {};
    }
    if (!v.is_object()) return TypeError(v, f, "object");
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Entries are added without clearing the map first, unlike lists below. The entry exists
      // before its key and value are read, so a failure leaves it partly filled.
      Message* entry = r->AddMessage(m, f);
      QV_RETURN_IF_ERROR(ReadMapKey(it.key(), key, entry));
      QV_RETURN_IF_ERROR(ReadValue(it.value(), value, entry));
    }
    return {};
  }
  if (f->is_repeated()) {
    // A list replaces earlier content, which matters when two keys name the same field in
    // different case.
    r->ClearField(m, f);
    if (v.is_null()) return {};
    if (!v.is_array()) return TypeError(v, f, "array");
    for (const auto& item : v) {
      QV_RETURN_IF_ERROR(ReadValue(item, f, m));
    }
    return {};
  }
  if (v.is_null()) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) r->ClearField(m, f);
    return {};
  }
  return ReadValue(v, f, m);
}

// Merges into m without clearing it, so a caller that wants only the decoded values must pass an
// empty message. Null changes nothing and succeeds.
srvc::base::Status ReadMessage(const Json& v, Message* m) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return srvc::base::Error("plain JSON: cannot decode " + std::string(v.type_name()) + " into " +
                             m->GetDescriptor()->full_name() + " (object)");
  }
  const Descriptor* d = m->GetDescriptor();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const FieldDescriptor* f = FindField(d, it.key());
    // Unknown keys are skipped along with their values, so text with additional fields still
    // decodes.
    if (f == nullptr) continue;
    QV_RETURN_IF_ERROR(ReadField(it.value(), f, m));
  }
  return {};
}

// Records nest a few levels deep; a value nested far deeper is refused
// before it is parsed, as building and walking it recursively would run out
// of stack.
constexpr int kMaxDepth = 100;

// The deepest nesting of arrays and objects in `text`, counted outside
// strings; stops counting once `limit` is passed.
int NestingDepth(std::string_view text, int limit) {
  // For {"a":[1]} the depth goes to 1 at the brace and 2 at the bracket, and 2 is returned.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // The result is then limit + 1, which is all the caller needs to refuse the text.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      // Stray closers can take the count below zero, but the parser rejects such text at the first
      // of them.
      --depth;
    }
  }
  return deepest;
}

// Exactly 100 levels pass and 101 are refused.
srvc::base::Result<Json> Parse(std::string_view text) {
  if (NestingDepth(text, kMaxDepth) > kMaxDepth) {
    return srvc::base::Error("plain JSON: value nested too deeply (more than " + std::to_string(kMaxDepth) +
                             " levels)");
  }
  // The library throws on bad syntax, on text after the value and on numbers too large for a
  // double; these become ordinary errors here.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto end = what.find("] "); !what.empty() && what[0] == '[' && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return srvc::base::Error("plain JSON: " + what);
  }
}

}  // namespace

// A message with nothing but zero values gives "{}", and a failure returns no partial text.
srvc::base::Result<std::string> EncodePlainJson(const Message& message) {
  std::string out;
  QV_RETURN_IF_ERROR(AppendMessage(message, &out));
  return out;
}

// The text "null" is accepted and gives an empty message.
srvc::base::Status DecodePlainJson(std::string_view json, Message* out) {
  out->Clear();
  QV_ASSIGN_OR_RETURN(auto parsed, Parse(json));
  auto s = ReadMessage(parsed, out);
  // ReadMessage stops at the first bad field with the earlier ones already set.
  if (!s.ok()) out->Clear();
  return s;
}

// The pointers must not be null. Items with only zero values still appear, as "{}", so positions
// are kept, and no items give "[]".
srvc::base::Result<std::string> EncodePlainJsonList(const std::vector<const Message*>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    QV_RETURN_IF_ERROR(AppendMessage(*items[i], &out));
  }
  out += ']';
  return out;
}

// Calls add once for each element, in order, and merges the element into the message it returns,
// which must not be null. On an error the messages added so far remain, the last perhaps partly
// filled, so the caller has to discard them.
srvc::base::Status DecodePlainJsonList(std::string_view json, const std::function<Message*()>& add) {
  QV_ASSIGN_OR_RETURN(auto parsed, Parse(json));
  // Null stands for an empty list, and add is not called.
  if (parsed.is_null()) return {};
  if (!parsed.is_array()) {
    return srvc::base::Error("plain JSON: cannot decode " + std::string(parsed.type_name()) + " into a list (array)");
  }
  for (const auto& item : parsed) {
    Message* m = add();
    QV_RETURN_IF_ERROR(ReadMessage(item, m));
  }
  return {};
}

// Under the default options an unknown field is an error here, unlike in DecodePlainJson. Enum
// names and quoted 64-bit integers are accepted, as the proto3 JSON mapping provides.
srvc::base::Status DecodeProtoJson(std::string_view json, Message* out) {
  out->Clear();
  google::protobuf::util::JsonParseOptions options;
  auto status = google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(json.data(), json.size()),
                                                            out, options);
  if (!status.ok()) {
    // The library may have set some fields before it met the error.
    out->Clear();
    return srvc::base::Error("proto3 JSON: " + std::string(status.message()));
  }
  return {};
}

}  // namespace srvc::pb
