/*
 * Turns UUID text into 16 bytes and back, makes random ids and hashes them. Parsing first chooses
 * by length: 32 hex digits are decoded at once, while the longer accepted forms are cut down to
 * the 36-character dashed form and share one decoding path. Hex is read in either letter case but
 * written in lower case, so different spellings of an id print alike. The UTF-8 and quoting
 * helpers serve the error message that shows a wrong URN prefix.
 */
#include "srvc/records/uuid.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace srvc::records {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexByte(char hi, char lo, uint8_t* out) {
  int h = HexValue(hi), l = HexValue(lo);
  if (h < 0 || l < 0) return false;
  *out = static_cast<uint8_t>(h << 4 | l);
  return true;
}

// Decodes one UTF-8 sequence at s; returns its length, or 0 when the bytes
// there are not a valid, shortest-form scalar value.
size_t DecodeRune(std::string_view s, uint32_t* rune) {
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  uint32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = r << 6 | (b & 0x3F);
  }
  // min rejects overlong forms: C0 AF would decode to 0x2F, which is below 0x80 and belongs in one
  // byte. Surrogates and values above 0x10FFFF are no scalar values either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

// Runes that a quoted text shows escaped although they are valid: controls,
// spaces other than the ASCII one, invisible format characters and private use.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the noncharacters U+xFFFE and U+xFFFF
  return true;
}

// A double-quoted text with the escapes of the backend's %q verb, so that
// the error texts match what its own tools print byte for byte.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hex = [&](uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  while (!s.empty()) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, &r);
    if (n == 0) {
      out += "\\x";
      // Shows one bad byte and moves on by one, so decoding resumes right behind it. A prefix cut
      // at nine bytes can end inside a character, whose bytes then appear one by one.
      hex(static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            hex(r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hex(r, 4);
          } else {
            out += "\\U";
            hex(r, 8);
          }
      }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

// Folds A to Z only and does not depend on the locale; URN:UUID: therefore passes as a prefix.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

srvc::base::Error FormatError() { return srvc::base::Error("invalid UUID format"); }

}  // namespace

srvc::base::Result<UUID> UUID::Parse(std::string_view s) {
  Bytes b{};
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!EqualFoldAscii(s.substr(0, 9), "urn:uuid:")) {
        return srvc::base::Error("invalid urn prefix: " + Quote(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        if (!HexByte(s[2 * i], s[2 * i + 1], &b[i])) return FormatError();
      }
      return UUID(b);
    default:
      return srvc::base::Error("invalid UUID length: " + std::to_string(s.size()));
  }
  // All paths that get here have left s with 36 characters, so these fixed positions exist.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return FormatError();
  // Position of the high hex digit of each byte. The step is 2 within a group and 3 across a dash,
  // as from 6 to 9 over the dash at 8.
  static constexpr size_t kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    if (!HexByte(s[kOffsets[i]], s[kOffsets[i] + 1], &b[i])) return FormatError();
  }
  return UUID(b);
}

UUID UUID::New() {
  Bytes b{};
  // RAND_bytes returns 1 on success. On any other result the buffer may not be random, so throwing
  // avoids handing out an id that could repeat.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("cannot generate a UUID: the random source failed");
  }
  // Only the high four bits are replaced: 0xAB becomes 0x4B, and the other bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(b);
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  // 32 digits and 4 dashes fill the array exactly. There is no terminating zero, so the string is
  // built with an explicit length.
  char text[36];
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kHex[bytes_[i] >> 4];
    text[at++] = kHex[bytes_[i] & 0xF];
  }
  return std::string(text, sizeof text);
}

}  // namespace srvc::records

size_t std::hash<srvc::records::UUID>::operator()(const srvc::records::UUID& id) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // Multiplying one half before the XOR makes the order of the halves matter. With a plain XOR,
  // ids with swapped halves would collide, and each id with two equal halves would give 0.
  return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
}
