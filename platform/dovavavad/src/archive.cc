/*
 * Reads and writes the package archive: a magic, a 32-bit entry count, then per entry a kind byte,
 * a 16-bit name length, the name, a 32-bit payload length and the payload. Reading walks a
 * bounds-checked cursor once from front to back and stops at the first broken rule. Writing
 * applies matching rules on kinds, names and duplicates while it builds the same layout. Two
 * further functions read and make the short header in front of an assembly payload. No state is
 * kept between calls.
 */
#include "dovavavad/archive.h"

#include <utf8.h>
#include <cstring>

#include "byte_reader.h"

namespace dovavavad::archive {
namespace {

using Cursor = ByteReader;

// NUL needs its own test because it is valid UTF-8, yet would cut the name short wherever it is
// passed on zero-terminated.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return utf8::is_valid(name.begin(), name.end());
}

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

// The entries are built from pointers into the caller's buffer, so that buffer must outlive the
// result.
ReadResult read(const uint8_t* data, size_t size) {
  ReadResult r;
  if (data == nullptr || size < kHeaderSize || std::memcmp(data, kMagic, sizeof(kMagic)) != 0) {
    r.error = ReadError::NotAnArchive;
    return r;
  }
  Cursor c(data + sizeof(kMagic), size - sizeof(kMagic));
  // The cursor starts behind the magic, so its length is added back to give an offset into the
  // whole input. Clearing the entries keeps a failed read from returning a partial list.
  auto fail = [&](ReadError e) {
    r.error = e;
    r.offset = sizeof(kMagic) + c.pos();
    r.entries.clear();
    return r;
  };
  uint32_t count = 0;
  c.u32(count);
  if (count > kMaxEntries) return fail(ReadError::TooManyEntries);
  // Each entry takes at least 7 bytes, so a count the bytes cannot hold is a
  // lie; refusing it here keeps the reservation below bounded by the input.
  if (uint64_t(count) * 7 > c.remaining()) return fail(ReadError::Truncated);
  r.entries.reserve(count);
  // Only a second description or assembly is refused here; an archive with neither, or with no
  // entries at all, still reads successfully.
  bool haveXml = false, haveAsm = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t kind = 0;
    uint16_t nameLen = 0;
    uint32_t payload = 0;
    const uint8_t* name = nullptr;
    const uint8_t* body = nullptr;
    if (!c.u8(kind) || !c.u16(nameLen)) return fail(ReadError::Truncated);
    // Checked before the cast, so the enum holds a known kind from here on. The name length is
    // already consumed, so a bad first entry reports the offset 7 bytes past the magic: 4 for the
    // count, 1 for the kind, 2 for the length.
    if (kind < uint8_t(EntryKind::Xml) || kind > uint8_t(EntryKind::File)) return fail(ReadError::BadKind);
    EntryKind k = EntryKind(kind);
    if (!c.view(nameLen, name)) return fail(ReadError::Truncated);
    std::string_view nameView(reinterpret_cast<const char*>(name), nameLen);
    // Files need a valid name; the other kinds must have an empty one.
    if (k == EntryKind::File ? !validName(nameView) : nameLen != 0) return fail(ReadError::BadName);
    if (!c.u32(payload) || !c.view(payload, body)) return fail(ReadError::Truncated);
    if (k == EntryKind::Xml) {
      if (haveXml) return fail(ReadError::DuplicateXml);
      // The description is handed on as a zero-terminated string, which an inner NUL would end
      // early.
      if (std::memchr(body, 0, payload) != nullptr) return fail(ReadError::XmlHasNul);
      haveXml = true;
    } else if (k == EntryKind::Assembly) {
      if (haveAsm) return fail(ReadError::DuplicateAssembly);
      haveAsm = true;
    }
    r.entries.push_back(EntryView{k, nameView, body, payload});
  }
  if (c.remaining() != 0) return fail(ReadError::TrailingBytes);
  r.offset = size;
  return r;
}

const char* describe(ReadError error) {
  switch (error) {
    case ReadError::None:
      return "no error";
    case ReadError::NotAnArchive:
      return "not a package archive";
    case ReadError::Truncated:
      return "archive is truncated or a length is wrong";
    case ReadError::TooManyEntries:
      return "archive has too many entries";
    case ReadError::BadKind:
      return "archive entry of unknown kind";
    case ReadError::BadName:
      return "archive entry with an invalid name";
    case ReadError::DuplicateXml:
      return "archive has more than one description";
    case ReadError::DuplicateAssembly:
      return "archive has more than one assembly";
    case ReadError::XmlHasNul:
      return "archive description contains a NUL byte";
    case ReadError::TrailingBytes:
      return "archive has bytes after its last entry";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "unknown error";
}

// Builds into a local buffer, so on failure `out` keeps its old content and only `error` is set.
bool write(const std::vector<Entry>& entries, std::vector<uint8_t>& out, std::string& error) {
  if (entries.size() > kMaxEntries) {
    error = "too many entries (at most " + std::to_string(kMaxEntries) + ")";
    return false;
  }
  bool haveXml = false, haveAsm = false;
  std::vector<uint8_t> buf(std::begin(kMagic), std::end(kMagic));
  putU32(buf, uint32_t(entries.size()));
  for (const Entry& e : entries) {
    switch (e.kind) {
      case EntryKind::Xml:
        if (haveXml) {
          error = "more than one description";
          return false;
        }
        // An empty vector may have a null data pointer, which memchr must not be given.
        if (!e.data.empty() && std::memchr(e.data.data(), 0, e.data.size()) != nullptr) {
          error = "the description contains a NUL byte";
          return false;
        }
        haveXml = true;
        break;
      case EntryKind::Assembly:
        if (haveAsm) {
          error = "more than one assembly";
          return false;
        }
        haveAsm = true;
        break;
      case EntryKind::File:
        if (!validName(e.name)) {
          error = "invalid file name \"" + e.name + "\" (1 to " + std::to_string(kMaxNameBytes) +
                  " bytes of UTF-8, no NUL)";
          return false;
        }
        break;
      default:
        error = "unknown entry kind";
        return false;
    }
    if (e.kind != EntryKind::File && !e.name.empty()) {
      error = "only files carry a name";
      return false;
    }
    // The payload length is stored in 32 bits; a larger size would be cut by the cast below.
    if (e.data.size() > UINT32_MAX) {
      error = "entry larger than 4 GiB";
      return false;
    }
    buf.push_back(uint8_t(e.kind));
    putU16(buf, uint16_t(e.name.size()));
    buf.insert(buf.end(), e.name.begin(), e.name.end());
    putU32(buf, uint32_t(e.data.size()));
    buf.insert(buf.end(), e.data.begin(), e.data.end());
  }
  out = std::move(buf);
  return true;
}

std::optional<uint16_t> assemblyVersion(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kAsmHeaderSize || std::memcmp(data, kAsmMagic, sizeof(kAsmMagic)) != 0)
    return std::nullopt;
  // The version follows the six magic bytes, low byte first: 01 00 gives 1. Whether that version
  // is supported is left to the caller.
  return uint16_t(data[6] | (data[7] << 8));
}

std::vector<uint8_t> makeAssembly(uint16_t version, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(std::begin(kAsmMagic), std::end(kAsmMagic));
  putU16(out, version);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace dovavavad::archive
