// libFuzzer target: bytes as a package archive. An archive that reads is
// written again from its entries, and that archive reads back to the same
// entries (kinds, names and bytes in order); assemblies report a version
// only when they carry the assembly header.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dovavavad/archive.h"

using namespace dovavavad;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const archive::ReadResult first = archive::read(data, size);
  (void)archive::describe(first.error);
  if (!first.ok()) {
    if (first.offset > size) std::abort();
    return 0;
  }
  std::vector<archive::Entry> entries;
  for (const archive::EntryView& e : first.entries) {
    if (e.data < data || e.data + e.size > data + size) std::abort();
    entries.push_back({e.kind, std::string(e.name), std::vector<uint8_t>(e.data, e.data + e.size)});
    if (e.kind == archive::EntryKind::Assembly) {
      const auto version = archive::assemblyVersion(e.data, e.size);
      const bool header =
          e.size >= archive::kAsmHeaderSize && std::memcmp(e.data, archive::kAsmMagic, sizeof archive::kAsmMagic) == 0;
      if (version.has_value() != header) std::abort();
    }
  }
  std::vector<uint8_t> written;
  std::string error;
  if (!archive::write(entries, written, error)) std::abort();  // what reads can be written
  const archive::ReadResult second = archive::read(written.data(), written.size());
  if (!second.ok() || second.entries.size() != entries.size()) std::abort();
  for (size_t i = 0; i < entries.size(); ++i) {
    const archive::EntryView& e = second.entries[i];
    if (e.kind != entries[i].kind || e.name != entries[i].name || e.size != entries[i].data.size() ||
        (e.size != 0 && std::memcmp(e.data, entries[i].data.data(), e.size) != 0)) {
      std::abort();
    }
  }
  return 0;
}
