/*
 * Turns a graph of inputs and outputs into a versioned byte format and back, in an assembly form
 * and a program form that adds an engine id. Decoding checks the layout while reading, then hands
 * the finished graph to validation, which checks the rules between items, such as uids, types and
 * references. Encoding checks nothing, so a graph built by hand should be validated first. The
 * reader and writer must match field for field. The format helpers here are also what the pixel
 * code relies on for sizes and for which formats it can handle.
 */
#include "dovavavad/graph.h"

#include "byte_reader.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

namespace dovavavad::graph {
namespace {

constexpr unsigned char kAsmMagic[6] = {'D', 'V', 'V', 'A', 'S', 'M'};
constexpr unsigned char kProgramMagic[6] = {'D', 'V', 'V', 'P', 'R', 'G'};
constexpr uint16_t kVersion = 1;
// Smallest encoded input and output, for bounding counts by the bytes left.
constexpr size_t kMinInputBytes = 28;
// Lower bound only: the fixed fields take 28 bytes, and a valid output adds at least one 24-byte
// parameter or the derived block.
constexpr size_t kMinOutputBytes = 32;
// Kind, two zero fields, uid and value: 1 + 1 + 2 + 4 + 16.
constexpr size_t kParamBytes = 24;
// Base and two flags, then four components of 16 bytes each, 76 in all.
constexpr size_t kDerivedBytes = 12 + 4 * 16;

// Writes integers low byte first by shifting, so the bytes are the same on any machine; floats go
// through their bit pattern.
class Writer {
 public:
  std::vector<uint8_t> out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    u8(uint8_t(v));
    u8(uint8_t(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * i)));
  }
  void f32(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    u32(v);
  }
  void bytes(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
};

using Reader = ByteReader;

enum class ParamClass { Color, Int, Image, Text, Value };

// What parameter i of a kernel is used as, which decides the input types validate accepts for it.
// Must agree with the order in which Resolver::resolve reads the parameters. Solid falls to the
// default, and Derived has no parameters.
ParamClass paramClass(Kernel k, size_t i) {
  switch (k) {
    case Kernel::Checker:
      return i == 2 ? ParamClass::Int : ParamClass::Color;
    case Kernel::Gradient:
      return i == 2 ? ParamClass::Int : ParamClass::Color;
    case Kernel::Hash:
      return ParamClass::Int;
    case Kernel::Sample:
      return i == 0 ? ParamClass::Image : ParamClass::Color;
    case Kernel::TextHash:
      return ParamClass::Text;
    case Kernel::Value:
      return ParamClass::Value;
    default:
      return ParamClass::Color;
  }
}

std::string uidText(uint32_t uid) { return std::to_string(uid); }

}  // namespace

// Resolver::resolve indexes parameters on the strength of this count, so a kernel that reads
// another one must raise it here.
size_t paramCount(Kernel kernel) {
  switch (kernel) {
    case Kernel::Solid:
      return 1;
    case Kernel::Checker:
      return 3;
    case Kernel::Gradient:
      return 3;
    case Kernel::Hash:
      return 1;
    case Kernel::Sample:
      return 2;
    case Kernel::TextHash:
      return 1;
    case Kernel::Value:
      return 2;
    case Kernel::Derived:
      return 0;
  }
  return 0;
}

// Accepts four component kinds: 0 for 8 bits, 16 for 16 bits, 64 for floats and 80 for halves.
// Bits 0x20 and 0x80 are ignored, as in the pixel code, which treats any unknown kind as half and
// so needs this check beforehand.
bool computableFormat(uint32_t format) {
  if (format > 0xFF) return false;
  uint32_t f = format & ~0xA0u;
  if ((f & 3) != 0) return false;  // block-compressed
  uint32_t kind = f & ~0x0Cu;
  return kind == 0 || kind == 16 || kind == 64 || kind == 80;
}

// Meaningful only for formats that computableFormat accepts. For 0x18 the layout bits are 8, three
// channels, and the kind is 16, two bytes each, so 6 bytes.
size_t bytesPerPixel(uint32_t format) {
  uint32_t f = format & ~0xA0u;
  size_t channels = (f & 0x0C) == 8 ? 3 : (f & 0x0C) == 12 ? 1 : 4;
  uint32_t kind = f & ~0x0Cu;
  size_t component = kind == 0 ? 1 : kind == 64 ? 4 : 2;
  return channels * component;
}

// Types 0 to 3 are floats and 4, 8, 9 and 10 integers, with one to four components each. Images
// (5) and strings (6) give 0, which is how isNumericalType tells them apart.
size_t componentCount(uint8_t type) {
  switch (type) {
    case 0:
    case 4:
      return 1;
    case 1:
    case 8:
      return 2;
    case 2:
    case 9:
      return 3;
    case 3:
    case 10:
      return 4;
    default:
      return 0;
  }
}

bool isFloatType(uint8_t type) { return type <= 3; }
bool isNumericalType(uint8_t type) { return componentCount(type) != 0; }

// The field order is the format: decode reads the same sequence, so a change on one side needs the
// other, and a new kVersion if older data must be told apart.
std::vector<uint8_t> encode(const Graph& g, Form form) {
  Writer w;
  w.bytes(form == Form::Assembly ? kAsmMagic : kProgramMagic, 6);
  w.u16(kVersion);
  if (form == Form::Program) w.u32(g.engineId);
  w.u32(uint32_t(g.inputs.size()));
  w.u32(uint32_t(g.outputs.size()));
  for (const Input& in : g.inputs) {
    w.u32(in.uid);
    w.u8(in.type);
    w.u8(in.outputSize ? 1 : 0);
    // Padding; decode rejects anything but 0 here.
    w.u16(0);
    w.bytes(in.defaultValue.data(), 16);
    w.u32(uint32_t(in.defaultString.size()));
    for (uint32_t cp : in.defaultString) w.u32(cp);
  }
  for (const Output& o : g.outputs) {
    w.u32(o.uid);
    w.u8(o.type);
    w.u8(o.selected ? 1 : 0);
    w.u8(o.dynamic ? 1 : 0);
    w.u8(uint8_t(o.kernel));
    // Sizes may be negative for dynamic outputs. The cast keeps the bits and decode casts back: -1
    // is stored as 0xFF and returns as -1.
    w.u8(uint8_t(o.widthLog2));
    w.u8(uint8_t(o.heightLog2));
    w.u16(0);
    w.u32(o.sizeInput);
    w.u32(o.format);
    w.u32(o.mipmaps);
    w.u32(uint32_t(o.params.size()));
    for (const Param& p : o.params) {
      w.u8(uint8_t(p.kind));
      w.u8(0);
      w.u16(0);
      w.u32(p.uid);
      w.bytes(p.value.data(), 16);
    }
    if (o.kernel == Kernel::Derived) {
      w.u32(o.base);
      w.u32(o.perComponent ? 1 : 0);
      w.u32(o.levels ? 1 : 0);
      for (const Component& c : o.components) {
        w.u32(c.outputUid);
        w.u32(c.index);
        w.f32(c.levelMin);
        w.f32(c.levelMax);
      }
    }
  }
  // A member is not moved out by a plain return, so without the move the whole buffer would be
  // copied.
  return std::move(w.out);
}

// Stops at the first problem and describes it in error, which is left untouched on success. Inputs
// come first, then all output uids, and only then each output's details, because a derived output
// may name a source that stands later in the list.
bool validate(const Graph& g, Form form, std::string& error) {
  auto fail = [&](std::string message) {
    error = std::move(message);
    return false;
  };
  if (g.inputs.size() > kMaxItems || g.outputs.size() > kMaxItems) return fail("too many inputs or outputs");
  std::unordered_map<uint32_t, const Input*> inputs;
  std::unordered_map<uint32_t, const Output*> outputs;
  const Input* outputSize = nullptr;
  for (const Input& in : g.inputs) {
    // Both values have a meaning as references: 0 marks a literal parameter or a constant
    // component, and kNoUid a missing size input.
    if (in.uid == 0 || in.uid == kNoUid) return fail("input uid " + uidText(in.uid) + " is reserved");
    if (!inputs.emplace(in.uid, &in).second) return fail("uid " + uidText(in.uid) + " used twice");
    if (!isNumericalType(in.type) && in.type != 5 && in.type != 6)
      return fail("input " + uidText(in.uid) + " has an unsupported type");
    if (in.outputSize) {
      if (in.type != 8) return fail("the $outputsize input " + uidText(in.uid) + " must be int2");
      if (outputSize != nullptr) return fail("more than one $outputsize input");
      outputSize = &in;
    }
    if (in.type != 6 && !in.defaultString.empty()) return fail("input " + uidText(in.uid) + " is not a string");
    if (in.defaultString.size() > kMaxStringCodePoints) return fail("string default too long");
    // Accepts Unicode scalar values except 0: surrogates (0xD800 to 0xDFFF) and anything above
    // 0x10FFFF are refused.
    for (uint32_t cp : in.defaultString)
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return fail("input " + uidText(in.uid) + " has an invalid code point");
  }
  for (const Output& o : g.outputs) {
    if (o.uid == 0 || o.uid == kNoUid) return fail("output uid " + uidText(o.uid) + " is reserved");
    // Inputs and outputs share one uid space, so an output may not reuse an input's uid either.
    if (inputs.count(o.uid) != 0 || !outputs.emplace(o.uid, &o).second)
      return fail("uid " + uidText(o.uid) + " used twice");
  }
  for (const Output& o : g.outputs) {
    const std::string name = "output " + uidText(o.uid);
    if (form == Form::Assembly && o.selected) return fail(name + " is marked selected in an assembly");
    bool image = o.type == 5;
    if (!image && !isNumericalType(o.type)) return fail(name + " has an unsupported type");
    if (o.kernel < Kernel::Solid || o.kernel > Kernel::Derived) return fail(name + " has an unknown kernel");
    if (o.kernel == Kernel::Derived && form == Form::Assembly)
      return fail(name + ": derived outputs come from the linker");
    // True in both bad cases: an image output with the Value kernel, and a numerical output with
    // any other.
    if (image == (o.kernel == Kernel::Value)) return fail(name + ": kernel does not fit the output type");
    if (image) {
      if (!computableFormat(o.format)) return fail(name + " has an unsupported pixel format");
      if (o.mipmaps > kMaxMipmaps) return fail(name + " has too many mipmap levels");
      if (o.dynamic) {
        // A dynamic size is relative to the $outputsize input, so negative exponents are allowed
        // here, unlike for fixed sizes below.
        if (std::abs(o.widthLog2) > kMaxSizeLog2 || std::abs(o.heightLog2) > kMaxSizeLog2)
          return fail(name + " has a relative size out of range");
        auto it = inputs.find(o.sizeInput);
        if (it == inputs.end() || !it->second->outputSize)
          return fail(name + " is dynamic without the $outputsize input");
      } else {
        if (o.widthLog2 < 0 || o.heightLog2 < 0 || o.widthLog2 > kMaxSizeLog2 || o.heightLog2 > kMaxSizeLog2)
          return fail(name + " has a size out of range (log2 0 to 12)");
        if (o.sizeInput != kNoUid) return fail(name + " names a size input without being dynamic");
      }
    }
    // Comes before the loop because paramClass and later Resolver::resolve go by position alone.
    if (o.params.size() != paramCount(o.kernel)) return fail(name + " has the wrong number of parameters");
    for (size_t i = 0; i < o.params.size(); ++i) {
      const Param& p = o.params[i];
      ParamClass cls = paramClass(o.kernel, i);
      if (p.kind == ParamKind::Literal) {
        if (p.uid != 0) return fail(name + ": a literal parameter names an input");
        if (cls == ParamClass::Image || cls == ParamClass::Text)
          return fail(name + ": parameter " + std::to_string(i) + " must name an input");
        continue;
      }
      if (p.kind != ParamKind::Input) return fail(name + ": unknown parameter kind");
      auto it = inputs.find(p.uid);
      if (it == inputs.end()) return fail(name + " refers to the unknown input " + uidText(p.uid));
      uint8_t t = it->second->type;
      // Image and text parameters need exactly their type. The others take any numerical input,
      // float or integer, because Resolver converts it when reading.
      bool ok = cls == ParamClass::Image ? t == 5 : cls == ParamClass::Text ? t == 6 : isNumericalType(t);
      if (!ok)
        return fail(name + ": input " + uidText(p.uid) + " has the wrong type for parameter " + std::to_string(i));
    }
    if (o.kernel == Kernel::Derived) {
      // A source must be an image output that is not itself derived. This rules out cycles and
      // chains, which Resolver::resolve and Resolver::key, being recursive, depend on.
      auto isSource = [&](uint32_t uid) {
        auto it = outputs.find(uid);
        return it != outputs.end() && it->second->type == 5 && it->second->kernel != Kernel::Derived;
      };
      // The base is checked even when perComponent is set and the components name their own
      // sources.
      if (!isSource(o.base)) return fail(name + ": base is not a non-derived image output");
      for (const Component& c : o.components) {
        // index selects one of a colour's four values, so 3 is the last. The level bounds must be
        // finite because evalPixel subtracts and divides by them.
        if (c.index > 3 || !std::isfinite(c.levelMin) || !std::isfinite(c.levelMax))
          return fail(name + ": invalid component source");
        // Without perComponent the component uids are not used for sources, so they are not
        // checked; uid 0 stands for a constant.
        if (o.perComponent && c.outputUid != 0 && !isSource(c.outputUid))
          return fail(name + ": component source " + uidText(c.outputUid) + " is not a non-derived image output");
      }
    }
  }
  return true;
}

// Returns true only for a graph that also passed validate; use out only then. Null data is read as
// empty input and fails at the magic.
bool decode(const uint8_t* data, size_t size, Form form, Graph& out, std::string& error) {
  out = Graph{};
  if (data == nullptr) size = 0;
  Reader r(data, size);
  uint8_t magic[6];
  uint16_t version = 0;
  if (!r.copy(magic, 6) || std::memcmp(magic, form == Form::Assembly ? kAsmMagic : kProgramMagic, 6) != 0 ||
      !r.u16(version)) {
    error = form == Form::Assembly ? "not an assembly" : "not a linked program";
    return false;
  }
  if (version != kVersion) {
    error = "unsupported format version " + std::to_string(version);
    return false;
  }
  auto truncated = [&]() {
    error = "truncated: a count or length points past the end";
    out = Graph{};
    return false;
  };
  if (form == Form::Program && !r.u32(out.engineId)) return truncated();
  uint32_t nIn = 0, nOut = 0;
  if (!r.u32(nIn) || !r.u32(nOut)) return truncated();
  if (nIn > kMaxItems || nOut > kMaxItems) {
    error = "too many inputs or outputs";
    return false;
  }
  // Bounds both counts by the bytes left before anything is resized, so a short buffer with huge
  // counts cannot cause a huge allocation. Two inputs and one output need at least 2 * 28 + 32 =
  // 88 bytes. The products are 64-bit so that they cannot wrap.
  if (uint64_t(nIn) * kMinInputBytes + uint64_t(nOut) * kMinOutputBytes > r.remaining()) return truncated();
  out.inputs.resize(nIn);
  for (Input& in : out.inputs) {
    uint8_t flags = 0;
    uint16_t pad = 0;
    uint32_t n = 0;
    if (!r.u32(in.uid) || !r.u8(in.type) || !r.u8(flags) || !r.u16(pad) || !r.copy(in.defaultValue.data(), 16) ||
        !r.u32(n))
      return truncated();
    if (flags > 1 || pad != 0) {
      error = "input " + uidText(in.uid) + " has unknown flags";
      return false;
    }
    in.outputSize = flags == 1;
    if (n > kMaxStringCodePoints) {
      error = "string default too long";
      return false;
    }
    // With the length confirmed here, the reads in the loop below cannot run out, which is why
    // their results are ignored.
    if (uint64_t(n) * 4 > r.remaining()) return truncated();
    in.defaultString.resize(n);
    for (uint32_t& cp : in.defaultString) r.u32(cp);
  }
  out.outputs.resize(nOut);
  for (Output& o : out.outputs) {
    uint8_t type, selected, dynamic, kernel, w, h;
    uint16_t pad;
    uint32_t nParams;
    if (!r.u32(o.uid) || !r.u8(type) || !r.u8(selected) || !r.u8(dynamic) || !r.u8(kernel) || !r.u8(w) || !r.u8(h) ||
        !r.u16(pad) || !r.u32(o.sizeInput) || !r.u32(o.format) || !r.u32(o.mipmaps) || !r.u32(nParams))
      return truncated();
    // Ranges are checked on the raw bytes, before they become bools and a Kernel. The limit on
    // nParams is only a coarse one; validate compares the exact count for the kernel.
    if (selected > 1 || dynamic > 1 || pad != 0 || kernel < 1 || kernel > 8 || nParams > 8) {
      error = "output " + uidText(o.uid) + " is malformed";
      return false;
    }
    o.type = type;
    o.selected = selected == 1;
    o.dynamic = dynamic == 1;
    o.kernel = Kernel(kernel);
    o.widthLog2 = int8_t(w);
    o.heightLog2 = int8_t(h);
    // Covers all the parameters at once, so the reads inside the loop go unchecked.
    if (uint64_t(nParams) * kParamBytes > r.remaining()) return truncated();
    o.params.resize(nParams);
    for (Param& p : o.params) {
      uint8_t kind = 0, z0 = 0;
      uint16_t z1 = 0;
      r.u8(kind);
      r.u8(z0);
      r.u16(z1);
      r.u32(p.uid);
      r.copy(p.value.data(), 16);
      if (kind > 1 || z0 != 0 || z1 != 0) {
        error = "output " + uidText(o.uid) + " has a malformed parameter";
        return false;
      }
      p.kind = ParamKind(kind);
    }
    if (o.kernel == Kernel::Derived) {
      // The derived block has a fixed size, so this one test covers every read in it.
      if (r.remaining() < kDerivedBytes) return truncated();
      uint32_t per = 0, levels = 0;
      r.u32(o.base);
      r.u32(per);
      r.u32(levels);
      if (per > 1 || levels > 1) {
        error = "output " + uidText(o.uid) + " has malformed flags";
        return false;
      }
      o.perComponent = per == 1;
      o.levels = levels == 1;
      for (Component& c : o.components) {
        r.u32(c.outputUid);
        r.u32(c.index);
        r.f32(c.levelMin);
        r.f32(c.levelMax);
      }
    }
  }
  // The data must end exactly after the last output, so appended bytes are an error and not
  // silently dropped.
  if (r.remaining() != 0) {
    error = "bytes after the last output";
    out = Graph{};
    return false;
  }
  // Runs last because its checks follow references between items and need the whole graph.
  if (!validate(out, form, error)) {
    out = Graph{};
    return false;
  }
  return true;
}

}  // namespace dovavavad::graph
