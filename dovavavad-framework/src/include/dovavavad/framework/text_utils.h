// Text utilities the framework shares: UTF conversions, XML escaping, and
// the text forms of input values.
#pragma once

#include <cstdint>

#include "dovavavad/framework/math_types.h"
#include "dovavavad/framework/memory.h"

namespace DovavavadAir::Details {

class StringUtils {
 public:
  // Malformed sequences become U+FFFD; never reads past the text.
  static String16 utf8ToUtf16(const String& text);
  // Unpaired surrogates become U+FFFD; never reads past the text.
  static String utf16ToUtf8(const String16& text);
  // Lenient decoding that passes every byte through; ends with one 0.
  static Vector<uint32_t> utf8ToUcs4(const String& text);
};

// The text up to its first NUL, XML-escaped; existing "&#x...;" references
// pass through.
String encodeToXmlEntities(const char* text);

// Reads an attribute value (null when absent) as T: uint32_t, int, float,
// or Math::Vector2/3/4 of float or int. Never fails: a component without a
// number is 0.
template <class T>
T checkedCast(const char* value);

// The text form of a value of T (float, int, or Math::Vector2/3/4 of them):
// components joined by "," without spaces; floats with at most 6
// significant digits in the shorter of fixed and scientific notation
// ("0.5", "1", "1e-05", "1.23457e+06"), ints in decimal.
template <class T>
String valueToString(const T& value);

// Reads a value of T from text. A scalar is the number at the start of the
// text (leading white space skipped, the rest ignored); false when there is
// none. A vector of N components reads N pieces separated by ",", each as a
// scalar (0 when the piece holds no number); false when the text ends before
// the N-th piece begins. value is changed only on success.
template <class T>
bool parseValue(const char* text, T& value);

}  // namespace DovavavadAir::Details
