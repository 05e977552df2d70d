/*
 * Converts bytes to padded Base64 text and back. Both directions work on groups of three bytes and
 * four characters, packed into the low 24 bits of an integer and cut into 6-bit or 8-bit pieces.
 * Decoding looks characters up in a table built at compile time from the encoding alphabet, so the
 * two directions cannot disagree. The decoder stops at the first malformed position and returns an
 * error instead of partial output.
 */
#include "srvc/base/base64.h"

#include <array>

namespace srvc::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Builds the inverse of the alphabet: 'A' gives 0, '/' gives 63, and other byte values keep -1.
// The index is cast to unsigned char because a plain char may be negative.
constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

Error Illegal(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // One or two bytes remain, and the missing low bits stay zero. The single byte 0x4D becomes
    // 0x4D0000, whose top two sextets are 19 and 16, giving "TQ==".
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Line breaks are skipped, as the platform's decoders do.
  std::string clean;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    clean.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') clean += c;
    }
    // The view now points into clean, which therefore has to live until decoding ends.
    text = clean;
  }
  std::string_view in = text;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t i = 0;
  while (i < in.size()) {
    int vals[4];
    int n = 0;  // data characters in this quantum
    for (int k = 0; k < 4; ++k) {
      size_t at = i + k;
      if (at >= in.size()) {
        // A quantum cut short (unpadded text) is malformed.
        return Illegal(at == i ? i : in.size());
      }
      char c = in[at];
      if (c == '=') {
        // Padding only in the last two places of the final quantum.
        if (k < 2) return Illegal(at);
        if (k == 2 && (at + 1 >= in.size() || in[at + 1] != '='))
          return Illegal(at + 1 >= in.size() ? in.size() : at + 1);
        // Nothing may follow the padding: "TQ==TQ==" fails at byte 4.
        if (at + (k == 2 ? 2 : 1) != in.size()) return Illegal(at + (k == 2 ? 2 : 1));
        break;
      }
      int8_t v = kTable[static_cast<unsigned char>(c)];
      if (v < 0) return Illegal(at);
      vals[k] = v;
      ++n;
    }
    uint32_t v = 0;
    // Places the sextets from bit 18 downwards. For "TQ==", n is 2 and 19 << 18 | 16 << 12 is
    // 0x4D0000, so one byte, 0x4D, comes out.
    for (int k = 0; k < n; ++k) v |= uint32_t(vals[k]) << (18 - 6 * k);
    out += char((v >> 16) & 0xff);
    if (n >= 3) out += char((v >> 8) & 0xff);
    if (n == 4) out += char(v & 0xff);
    i += 4;
  }
  return out;
}

}  // namespace srvc::base
