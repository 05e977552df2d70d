// Package archive and assembly formats, shared by the linker library and the
// packing tool.
//
// Archive layout (all integers little-endian):
//   magic      8 bytes  "DVVAR\x1a\x00\x01" (the last two bytes: format 1)
//   count      u32      number of entries, at most kMaxEntries
//   entries    count times:
//     kind     u8       1 description XML, 2 assembly, 3 further file
//     nameLen  u16      0 for XML and assembly; 1..kMaxNameBytes for files
//     name     nameLen bytes of UTF-8 (files only; no NUL)
//     size     u32      payload size
//     payload  size bytes
// Nothing may follow the last entry. At most one XML entry and at most one
// assembly entry; the XML must not contain NUL bytes.
//
// Assembly layout:
//   magic      6 bytes  "DVVASM"
//   version    u16      format version
//   body       the rest
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovavavad::archive {

inline constexpr unsigned char kMagic[8] = {'D', 'V', 'V', 'A', 'R', 0x1a, 0x00, 0x01};
inline constexpr uint32_t kMaxEntries = 4096;
inline constexpr uint16_t kMaxNameBytes = 1024;
inline constexpr size_t kHeaderSize = sizeof(kMagic) + 4;

inline constexpr unsigned char kAsmMagic[6] = {'D', 'V', 'V', 'A', 'S', 'M'};
inline constexpr size_t kAsmHeaderSize = sizeof(kAsmMagic) + 2;

enum class EntryKind : uint8_t { Xml = 1, Assembly = 2, File = 3 };

// A view of one entry inside the archive bytes it was read from.
struct EntryView {
  EntryKind kind;
  std::string_view name;  // UTF-8, empty for XML and assembly
  const uint8_t* data;
  size_t size;
};

enum class ReadError {
  None,
  NotAnArchive,  // too short for the header or wrong magic
  Truncated,     // a length points past the end of the bytes
  TooManyEntries,
  BadKind,
  BadName,  // wrong length for its kind, NUL, or not UTF-8
  DuplicateXml,
  DuplicateAssembly,
  XmlHasNul,
  TrailingBytes,
};

struct ReadResult {
  ReadError error = ReadError::None;
  size_t offset = 0;  // where reading stopped, for messages
  std::vector<EntryView> entries;
  bool ok() const { return error == ReadError::None; }
};

// Checks the whole archive and lists its entries. Never reads outside
// [data, data + size).
ReadResult read(const uint8_t* data, size_t size);

// Text for a read error, for tools and messages.
const char* describe(ReadError error);

struct Entry {
  EntryKind kind;
  std::string name;
  std::vector<uint8_t> data;
};

// Serialises entries; fails (with a message) when they break the limits the
// reader enforces, so that every written archive can be read back.
bool write(const std::vector<Entry>& entries, std::vector<uint8_t>& out, std::string& error);

// The version of an assembly, or nothing when the bytes have no assembly
// header.
std::optional<uint16_t> assemblyVersion(const uint8_t* data, size_t size);

// An assembly of the given version around a body.
std::vector<uint8_t> makeAssembly(uint16_t version, const std::vector<uint8_t>& body);

}  // namespace dovavavad::archive
