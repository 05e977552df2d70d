// The readable source form of an assembly. One statement per line; "#"
// starts a comment.
//   input UID TYPE [DEFAULT] [outputsize]
//   output UID TYPE KERNEL [NAME=VALUE]...
// TYPE: float float2 float3 float4 int int2 int3 int4 image string.
// DEFAULT: the components separated by "," (numerical), or text in double
// quotes (string, everything up to the last quote of the line).
// Output settings: size=W,H (log2, default 8,8), dynamic=DW,DH (log2
// relative to the "$outputsize" input), format=CODE (default 0),
// mipmaps=N (levels, 0 for the full chain; default 1).
// Kernel parameters, each a literal or @UID of an input:
//   solid color | checker a b cells | gradient a b axis | hash seed |
//   sample image fallback | texthash text | value a b
// Colours are four floats R,G,B,A.
#include <utf8.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "dovavavad/graph.h"

namespace dovavavad::graph {
namespace {

// Maps a type word of the source to its numeric code. The codes are not contiguous: 7 has no name
// here, and int2 to int4 follow image (5) and string (6). parseSource compares against 5 and 6
// directly, so those two must stay in step with it.
struct TypeName {
  const char* name;
  uint8_t type;
};
constexpr TypeName kTypes[] = {{"float", 0}, {"float2", 1}, {"float3", 2}, {"float4", 3}, {"int", 4},
                               {"image", 5}, {"string", 6}, {"int2", 8},   {"int3", 9},   {"int4", 10}};

// Ties a kernel word to its enum value and its parameter names. The order of the names is the
// order in which parseSource appends to Output::params, so reordering them changes the meaning of
// the graph. Slots past the last name are null; paramCount must not exceed the names listed, as
// each one is turned into a string.
struct KernelDef {
  const char* name;
  Kernel kernel;
  const char* params[3];
};
constexpr KernelDef kKernels[] = {
    {"solid", Kernel::Solid, {"color"}},
    {"checker", Kernel::Checker, {"a", "b", "cells"}},
    {"gradient", Kernel::Gradient, {"a", "b", "axis"}},
    {"hash", Kernel::Hash, {"seed"}},
    {"sample", Kernel::Sample, {"image", "fallback"}},
    {"texthash", Kernel::TextHash, {"text"}},
    {"value", Kernel::Value, {"a", "b"}},
};

// Keeps empty parts, so "1,,2" gives three parts and an empty text gives one empty part. That lets
// parseComponents notice a missing number instead of skipping it. The views point into the
// caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Unlike split, a run of blanks counts as one separator and no empty word is returned. The words
// are views into the line.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts the text only if the whole of it is a decimal number within lo and hi, both included. On
// failure out keeps its old value.
bool parseLong(std::string_view text, long long lo, long long hi, long long& out) {
  // The view need not end in a NUL, which strtoll requires, hence the copy.
  std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno and never resets it, so a stale value would refuse
  // a good number.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseFloat(std::string_view text, float& out) {
  std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  float v = std::strtof(s.c_str(), &end);
  // strtof also reads "inf" and "nan"; isfinite keeps them out of the graph.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Components of a numerical value, written into 16 bytes.
bool parseComponents(std::string_view text, size_t count, bool isFloat, std::array<uint8_t, 16>& out) {
  // The count must match exactly: a float2 takes "1,2" but neither "1" nor "1,2,3". After a
  // failure out may be partly written, so callers give up on the statement.
  auto parts = split(text, ',');
  if (parts.size() != count) return false;
  // Unused components stay zero: "1,2" for a float2 fills bytes 0 to 7 and leaves 8 to 15 at 0.
  out.fill(0);
  for (size_t i = 0; i < count; ++i) {
    if (isFloat) {
      float f;
      if (!parseFloat(parts[i], f)) return false;
      std::memcpy(out.data() + 4 * i, &f, 4);
    } else {
      long long v;
      if (!parseLong(parts[i], INT32_MIN, INT32_MAX, v)) return false;
      int32_t x = int32_t(v);
      std::memcpy(out.data() + 4 * i, &x, 4);
    }
  }
  return true;
}

// Integer component `i` of `c` (as parseComponents wrote it), clamped to the
// range of a log2 size.
int8_t log2Component(const std::array<uint8_t, 16>& c, size_t i) {
  // The component is put together from its lowest byte up and clamped before it is narrowed. A
  // plain cast would wrap 300 to 44, a plausible size; clamping gives 127 instead.
  const uint8_t* b = c.data() + 4 * i;
  return int8_t(std::clamp<int32_t>(int32_t(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24), -128, 127));
}

bool parseUid(std::string_view text, uint32_t& uid) {
  long long v;
  // Refuses 0 and 0xFFFFFFFF, so neither can be declared or referred to from source text.
  if (!parseLong(text, 1, 0xFFFFFFFEll, v)) return false;
  uid = uint32_t(v);
  return true;
}

bool parseType(std::string_view text, uint8_t& type) {
  for (const TypeName& t : kTypes)
    if (text == t.name) {
      type = t.type;
      return true;
    }
  return false;
}

// Packs the floats one after another, four bytes each, as parseComponents does. The value has 16
// bytes, so at most four floats may be passed.
Param literal(std::initializer_list<float> floats) {
  Param p;
  size_t i = 0;
  for (float f : floats) std::memcpy(p.value.data() + 4 * i++, &f, 4);
  return p;
}

Param literalInt(int32_t v) {
  Param p;
  std::memcpy(p.value.data(), &v, 4);
  return p;
}

}  // namespace

// Reads the text line by line into a local graph and hands it over only once the whole graph
// validates, so out is untouched on failure. Errors found while reading carry the line number;
// those of the final validation don't.
bool parseSource(std::string_view text, Graph& out, std::string& error) {
  Graph g;
  int lineNo = 0;
  // Returns false so that each check can report and leave in one statement. It holds lineNo by
  // reference and therefore names the line being read.
  auto fail = [&](const std::string& message) {
    error = "line " + std::to_string(lineNo) + ": " + message;
    return false;
  };
  size_t pos = 0;
  // The comparison includes the end so that the text after the last newline is read too, even when
  // it is empty. "a\n" gives the lines "a" and "". Without a further newline pos moves to size +
  // 1, which ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view quoted;
    bool hasQuoted = false;
    size_t q1 = line.find('"');
    size_t hash = line.find('#');
    // A quote opens a string only if it comes before the first "#". In `input 1 string "a#b"` the
    // "#" is therefore text, while a quote inside a comment is ignored.
    if (q1 != std::string_view::npos && (hash == std::string_view::npos || q1 < hash)) {
      // Taking the last quote lets the string hold quotes without escapes. It also means that a
      // quote in a trailing comment extends the string up to there.
      size_t q2 = line.rfind('"');
      if (q2 == q1) return fail("unterminated string");
      quoted = line.substr(q1 + 1, q2 - q1 - 1);
      hasQuoted = true;
      std::string_view rest = line.substr(q2 + 1);
      size_t restHash = rest.find('#');
      std::string_view restNoComment = rest.substr(0, restHash);
      // Only an optional keyword may follow the string.
      line = line.substr(0, q1);
      // After the closing quote only blanks or a comment pass; any other word is refused,
      // outputsize included.
      if (!words(restNoComment).empty()) return fail("unexpected text after the string");
    } else if (hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    auto w = words(line);
    // Blank and comment-only lines end here. A line with nothing before its string has no words
    // either, but is an error.
    if (w.empty() && !hasQuoted) continue;
    if (w.empty()) return fail("a string outside a statement");
    if (w[0] == "input") {
      Input in;
      if (w.size() < 3 || !parseUid(w[1], in.uid)) return fail("expected: input UID TYPE [DEFAULT] [outputsize]");
      if (!parseType(w[2], in.type)) return fail("unknown type \"" + std::string(w[2]) + "\"");
      size_t next = 3;
      if (hasQuoted) {
        if (in.type != 6) return fail("a quoted default needs a string input");
        // The check comes first because utf8to32 throws on malformed input, while this parser
        // reports errors by its return value.
        if (!utf8::is_valid(quoted.begin(), quoted.end())) return fail("the string is not UTF-8");
        utf8::utf8to32(quoted.begin(), quoted.end(), std::back_inserter(in.defaultString));
      } else if (next < w.size() && w[next] != "outputsize") {
        if (!isNumericalType(in.type)) return fail("only numerical inputs take a numerical default");
        // The type decides both the count and the number format, so `input 3 int2 4,5` needs
        // exactly two integers.
        if (!parseComponents(w[next], componentCount(in.type), isFloatType(in.type), in.defaultValue))
          return fail("default must be " + std::to_string(componentCount(in.type)) + " number(s)");
        ++next;
      }
      if (next < w.size() && w[next] == "outputsize") {
        in.outputSize = true;
        ++next;
      }
      // All words must be used up. With `input 3 float 1 2` the default takes "1", next is 4, and
      // "2" is reported.
      if (next != w.size()) return fail("unexpected \"" + std::string(w[next]) + "\"");
      g.inputs.push_back(std::move(in));
    } else if (w[0] == "output") {
      if (hasQuoted) return fail("outputs take no string");
      Output o;
      if (w.size() < 4 || !parseUid(w[1], o.uid)) return fail("expected: output UID TYPE KERNEL [NAME=VALUE]...");
      if (!parseType(w[2], o.type)) return fail("unknown type \"" + std::string(w[2]) + "\"");
      const KernelDef* def = nullptr;
      for (const KernelDef& k : kKernels)
        if (w[3] == k.name) def = &k;
      if (def == nullptr) return fail("unknown kernel \"" + std::string(w[3]) + "\"");
      o.kernel = def->kernel;
      // Every type but image (5) has no pixel format, mipmap chain or size. Those fields are
      // zeroed here, and the settings for them are refused further down.
      bool numeric = o.type != 5;
      if (numeric) {
        o.format = 0;
        o.mipmaps = 0;
        o.widthLog2 = o.heightLog2 = 0;
      }
      // Holds the settings not yet consumed. The values are views into the source text; only the
      // names are copied.
      std::map<std::string, std::string_view> args;
      for (size_t i = 4; i < w.size(); ++i) {
        // Only the first "=" separates, so a value may contain more of them. An empty value passes
        // here and is refused when it is parsed.
        size_t eq = w[i].find('=');
        if (eq == std::string_view::npos || eq == 0)
          return fail("expected NAME=VALUE, got \"" + std::string(w[i]) + "\"");
        if (!args.emplace(std::string(w[i].substr(0, eq)), w[i].substr(eq + 1)).second)
          return fail("\"" + std::string(w[i].substr(0, eq)) + "\" given twice");
      }
      // Removes the setting it finds. Whatever is left in args after all known names were taken is
      // thus unknown, which the check at the end of the statement relies on.
      auto take = [&](const char* name, std::string_view& value) {
        auto it = args.find(name);
        if (it == args.end()) return false;
        value = it->second;
        args.erase(it);
        return true;
      };
      std::string_view v;
      if (take("size", v)) {
        std::array<uint8_t, 16> c;
        if (numeric || !parseComponents(v, 2, false, c)) return fail("size=W,H takes two log2 sizes");
        o.widthLog2 = log2Component(c, 0);
        o.heightLog2 = log2Component(c, 1);
      }
      if (take("dynamic", v)) {
        std::array<uint8_t, 16> c;
        if (numeric || o.widthLog2 != 8 || !parseComponents(v, 2, false, c))
          return fail("dynamic=DW,DH takes two relative log2 sizes and no size=");
        o.dynamic = true;
        o.widthLog2 = log2Component(c, 0);
        o.heightLog2 = log2Component(c, 1);
        // Only inputs declared above this output are in the graph yet, so statement order matters.
        // If several are marked outputsize, the last one wins.
        for (const Input& in : g.inputs)
          if (in.outputSize) o.sizeInput = in.uid;
        if (o.sizeInput == kNoUid) return fail("dynamic size needs an earlier outputsize input");
      }
      long long n;
      if (take("format", v)) {
        if (numeric || !parseLong(v, 0, 0xFF, n)) return fail("format=CODE takes a pixel format code");
        o.format = uint32_t(n);
      }
      if (take("mipmaps", v)) {
        if (numeric || !parseLong(v, 0, kMaxMipmaps, n)) return fail("mipmaps=N takes 0 to 16");
        o.mipmaps = uint32_t(n);
      }
      // Adds one entry for each parameter of the kernel, given or not, so that params can be read
      // by position.
      for (size_t i = 0; i < paramCount(o.kernel); ++i) {
        const char* name = def->params[i];
        Param p;
        bool given = take(name, v);
        // Colours are four floats whatever the output type: color of solid, a and b of checker and
        // gradient, and fallback of sample.
        bool isColor = (o.kernel == Kernel::Solid) ||
                       ((o.kernel == Kernel::Checker || o.kernel == Kernel::Gradient) && i < 2) ||
                       (o.kernel == Kernel::Sample && i == 1);
        if (given && !v.empty() && v[0] == '@') {
          p.kind = ParamKind::Input;
          if (!parseUid(v.substr(1), p.uid)) return fail(std::string(name) + "=@UID needs an input uid");
        } else if (given) {
          // For kernel value the literal follows the output type, so an int2 output takes a=3,4.
          // The image of sample and the text of texthash can only be references. What remains
          // (cells, axis, seed) is a single integer.
          bool ok;
          if (isColor)
            ok = parseComponents(v, 4, true, p.value);
          else if (o.kernel == Kernel::Value)
            ok = parseComponents(v, componentCount(o.type), isFloatType(o.type), p.value);
          else if (o.kernel == Kernel::Sample || o.kernel == Kernel::TextHash)
            ok = false;
          else
            ok = parseComponents(v, 1, false, p.value);
          if (!ok) return fail("invalid value for " + std::string(name));
        } else if (o.kernel == Kernel::Sample && i == 0) {
          return fail("sample needs image=@UID");
        } else if (o.kernel == Kernel::TextHash) {
          return fail("texthash needs text=@UID");
        } else if (isColor) {
          // A colour left out is opaque black. Other parameters without a branch here keep the
          // default Param.
          p = literal({0.0f, 0.0f, 0.0f, 1.0f});
        } else if (o.kernel == Kernel::Checker) {
          p = literalInt(2);
        }
        o.params.push_back(p);
      }
      if (!args.empty()) return fail("unknown setting \"" + args.begin()->first + "\"");
      g.outputs.push_back(std::move(o));
    } else {
      return fail("unknown statement \"" + std::string(w[0]) + "\"");
    }
  }
  lineNo = 0;
  std::string why;
  // Checks the graph as a whole after all statements are read, hence the message without a line
  // number.
  if (!validate(g, Form::Assembly, why)) {
    error = why;
    return false;
  }
  out = std::move(g);
  return true;
}

}  // namespace dovavavad::graph
