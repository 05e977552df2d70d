// Graphs as the assembly, the linker and the engine see them: inputs with
// defaults, outputs with a size, a format and one closed-form kernel each.
//
// Two binary forms share one record layout (little-endian):
//   assembly: "DVVASM", u16 version 1, then the body
//   program:  "DVVPRG", u16 version 1, u32 engine id, then the body
// body:
//   u32 inputCount, u32 outputCount
//   input:  u32 uid, u8 type, u8 flags (bit 0: "$outputsize"), u16 0,
//           16 bytes default, u32 n, n u32 code points (string default)
//   output: u32 uid, u8 type, u8 selected, u8 dynamic, u8 kernel,
//           i8 widthLog2, i8 heightLog2, u16 0, u32 size input uid,
//           u32 format, u32 mipmaps, u32 paramCount,
//           params: u8 kind (0 literal, 1 input), 3 bytes 0, u32 uid,
//                   16 bytes literal
//           derived outputs (program only): u32 base uid, u32 perComponent,
//           u32 levels, 4 x (u32 uid, u32 component, f32 min, f32 max)
// Every count and length is checked against the bytes that remain, and
// every reference against the graph, before anything is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovavavad::graph {

inline constexpr uint32_t kNoUid = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxItems = 65536;
inline constexpr uint32_t kMaxStringCodePoints = 65536;
inline constexpr int kMaxSizeLog2 = 12;
inline constexpr uint32_t kMaxMipmaps = 16;

enum class Kernel : uint8_t {
  Solid = 1,     // color
  Checker = 2,   // a, b, cells
  Gradient = 3,  // a, b, axis
  Hash = 4,      // seed
  Sample = 5,    // image, fallback
  TextHash = 6,  // text
  Value = 7,     // a, b (numerical outputs)
  Derived = 8,   // program only: made by the linker
};

enum class ParamKind : uint8_t { Literal = 0, Input = 1 };

struct Param {
  ParamKind kind = ParamKind::Literal;
  uint32_t uid = 0;  // input uid when kind is Input
  std::array<uint8_t, 16> value{};
};

struct Input {
  uint32_t uid = 0;
  uint8_t type = 0;
  bool outputSize = false;
  std::array<uint8_t, 16> defaultValue{};
  std::vector<uint32_t> defaultString;  // string inputs
};

struct Component {
  uint32_t outputUid = 0;
  uint32_t index = 0;
  float levelMin = 0.0f;
  float levelMax = 1.0f;
};

struct Output {
  uint32_t uid = 0;
  uint8_t type = 5;
  bool selected = false;
  bool dynamic = false;
  int8_t widthLog2 = 8;  // dynamic outputs: relative to "$outputsize"
  int8_t heightLog2 = 8;
  uint32_t sizeInput = kNoUid;
  uint32_t format = 0;
  uint32_t mipmaps = 1;
  Kernel kernel = Kernel::Solid;
  std::vector<Param> params;
  // Derived outputs.
  uint32_t base = 0;
  bool perComponent = false;
  bool levels = false;
  std::array<Component, 4> components{};
};

struct Graph {
  uint32_t engineId = 0;  // programs only
  std::vector<Input> inputs;
  std::vector<Output> outputs;
};

enum class Form { Assembly, Program };

// Number of parameters of a kernel.
size_t paramCount(Kernel kernel);
// Pixel formats the engine computes (flag bits 0x20 and 0x80 ignored).
bool computableFormat(uint32_t format);
// Bytes per pixel of a computable format.
size_t bytesPerPixel(uint32_t format);
// Components per value of a numerical type, 0 for other types.
size_t componentCount(uint8_t type);
bool isFloatType(uint8_t type);
bool isNumericalType(uint8_t type);

std::vector<uint8_t> encode(const Graph& graph, Form form);
// Reads and checks a whole assembly or program; false with a message when
// it is malformed.
bool decode(const uint8_t* data, size_t size, Form form, Graph& out, std::string& error);
// Checks a graph built in memory as decode checks a read one.
bool validate(const Graph& graph, Form form, std::string& error);

// The readable source form (dvvar-pack asm --graph); see the README.
bool parseSource(std::string_view text, Graph& out, std::string& error);

}  // namespace dovavavad::graph
