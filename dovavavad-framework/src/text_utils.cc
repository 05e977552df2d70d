/*
 * Converts strings between UTF-8, UTF-16 and 32-bit code points, escapes text for XML, and turns
 * values into comma-separated text and back. The value templates walk a type's components through
 * Math::ValueTraits and leave the single numbers to readScalar and appendComponent, which do not
 * depend on the global locale. checkedCast returns whatever it could read, while parseValue
 * reports failure. The functions share no state.
 */
#include "dovavavad/framework/text_utils.h"

#include <utf8.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <locale>
#include <sstream>
#include <string_view>

namespace DovavavadAir::Details {

namespace {

// Standard formatted input of one scalar from the start of text: leading
// white space skipped, the longest numeric prefix taken. False when the
// text does not begin with a number; a number out of range reads as the
// type's limit.
template <class S>
bool readScalar(std::string_view text, S& value) {
  std::istringstream in{std::string(text)};
  // With the global locale, a decimal comma or digit grouping could change how the same text
  // reads.
  in.imbue(std::locale::classic());
  S read{};
  in >> read;
  // The stream stores 0 when no number was there and the limit when one was
  // out of range; only the first is a failure.
  if (in.fail() && read == S{}) return false;
  // Reached only on success, so a failed read leaves the caller's value as it was.
  value = read;
  return true;
}

template <class S>
S readScalar(std::string_view text) {
  S value{};
  readScalar(text, value);
  return value;
}

// Six significant digits: 0.1f gives "0.1" and 1234567 gives "1.23457e+06", so reading the text
// back may not restore the exact float.
void appendComponent(String& out, float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  out.append(buf, r.ptr);
}

void appendComponent(String& out, int v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

String16 StringUtils::utf8ToUtf16(const String& text) {
  String16 out;
  try {
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
  } catch (const utf8::exception&) {
    // Malformed input: replace each bad sequence and convert the repaired
    // text, never reading past its end.
    std::string repaired;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(repaired));
    // The first pass may have appended units before it threw; without this they would appear
    // twice.
    out.clear();
    utf8::utf8to16(repaired.begin(), repaired.end(), std::back_inserter(out));
  }
  return out;
}

// Joins surrogate pairs: D83D DE00 gives 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600. A surrogate
// without its partner becomes U+FFFD, since utf8::append throws on surrogate values.
String StringUtils::utf16ToUtf8(const String16& text) {
  String out;
  auto put = [&](uint32_t cp) { utf8::append(char32_t(cp), std::back_inserter(out)); };
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        put((u - 0xD800) * 0x400 + (uint32_t(text[i + 1]) - 0xDC00) + 0x10000);
        ++i;
      } else {
        put(0xFFFD);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

Vector<uint32_t> StringUtils::utf8ToUcs4(const String& text) {
  Vector<uint32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    uint32_t c = *p;
    if (c < 0x80) {
      out.push_back(c);
      p += 1;
    } else if (c >= 0xC0 && end - p > 1) {
      // The lead byte tells how many bytes follow, and the mask below keeps its payload bits. For
      // E2 82 AC, n is 2 and the mask 0x0F, so cp goes 0x2, 0x82, 0x20AC.
      size_t n = (c & 0x20) == 0 ? 1 : (c & 0x10) == 0 ? 2 : 3;
      // Text that ends inside a sequence must not be read past its end.
      n = std::min<size_t>(n, size_t(end - p - 1));
      uint32_t cp = c & (0x3Fu >> n);
      for (size_t i = 1; i <= n; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
      out.push_back(cp);
      p += 1 + n;
    } else {
      out.push_back(c & 0x3F);
      p += 1;
    }
  }
  // The result ends with a 0 even for empty text, so its size is one more than the number of
  // decoded values.
  out.push_back(0);
  return out;
}

String encodeToXmlEntities(const char* text) {
  String out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 32 and pass through
    // unchanged.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '&' && p[1] == '#' && p[2] == 'x') {
      // An existing hexadecimal reference passes through up to its ';'.
      while (*p != '\0' && *p != ';') out += *p++;
      // At a ';' the loop's own ++p steps past it. If the text ended first, p is on the terminator
      // and the loop must stop before that step.
      if (*p == ';')
        out += ';';
      else
        break;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (c < 32) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "&#x%02X;", unsigned(c));
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

template <class T>
T checkedCast(const char* value) {
  using Traits = Math::ValueTraits<T>;
  using C = typename Traits::Component;
  T result{};
  if (value == nullptr) return result;
  std::string_view text(value);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if constexpr (Traits::count == 1) {
    return readScalar<C>(text);
  } else {
    for (size_t i = 0; i < Traits::count; ++i) {
      size_t comma = text.find(',');
      std::string_view piece = text.substr(0, comma);
      Traits::at(result, i) = readScalar<C>(piece);
      // Components without text keep their initial value: "1,2" read as three components sets only
      // the first two.
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    return result;
  }
}

template uint32_t checkedCast<uint32_t>(const char*);

template <class T>
String valueToString(const T& value) {
  using Traits = Math::ValueTraits<T>;
  String out;
  for (size_t i = 0; i < Traits::count; ++i) {
    if (i != 0) out += ',';
    appendComponent(out, Traits::at(value, i));
  }
  return out;
}

template <class T>
bool parseValue(const char* text, T& value) {
  using Traits = Math::ValueTraits<T>;
  using C = typename Traits::Component;
  if (text == nullptr) return false;
  std::string_view rest(text);
  if constexpr (Traits::count == 1) {
    return readScalar<C>(rest, value);
  } else {
    T result{};
    for (size_t i = 0; i < Traits::count; ++i) {
      // Too few components is a failure, but an empty piece between commas reads as zero: "1,,3"
      // gives 1, 0, 3. Text after the last component is ignored.
      if (rest.empty()) return false;
      const size_t comma = rest.find(',');
      Traits::at(result, i) = readScalar<C>(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    // Assigned only once all components are there, so a failure leaves the caller's value alone.
    value = result;
    return true;
  }
}

#define DVV_VALUE_TYPE(T)                     \
  template T checkedCast<T>(const char*);     \
  template String valueToString<T>(const T&); \
  template bool parseValue<T>(const char*, T&);
// The templates are defined in this source, so other sources can link only against the types
// instantiated here.
DVV_FOR_EACH_NUMERICAL_TYPE(DVV_VALUE_TYPE)
#undef DVV_VALUE_TYPE

}  // namespace DovavavadAir::Details
