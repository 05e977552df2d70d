// Built with the address and undefined-behaviour sanitizers: any read
// outside the archive bytes aborts the test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dovavavad/archive.h"
#include "dovavavad/dovavavad_linker.h"

namespace ar = dovavavad::archive;

namespace {

// Feeds intact, cut, altered and randomly damaged archive bytes to the archive reader and to the
// linker's push from memory. Both get the bytes in a heap block of their own, so the sanitizer can
// notice a read past the end. A refused archive must give an error and must not reach a linker
// callback, which the shared counter shows. The altered cases depend on the exact byte layout of
// the one valid archive built here.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Four entries with the description first. The altered cases rely on both: counts of 3 and 5 are
// wrong by one, and their fixed offsets lie in the first entry.
std::vector<uint8_t> validArchive() {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(ar::write({{ar::EntryKind::Xml, "", bytes("<dvvdescription asmuid=\"1\"><graphs/></dvvdescription>")},
                         {ar::EntryKind::Assembly, "", ar::makeAssembly(1, bytes("body"))},
                         {ar::EntryKind::File, "thumb.png", bytes("png")},
                         {ar::EntryKind::File, "textures/wood.png", bytes("wood")}},
                        out, error))
      << error;
  return out;
}

// Every byte of the input is copied to its own heap block of exactly that
// size, so the sanitizer sees any access past the end.
ar::ReadResult readExact(const std::vector<uint8_t>& data) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() ? data.size() : 1]);
  // Skipped for empty input, whose data() may be null, which memcpy must not be given.
  if (!data.empty()) std::memcpy(copy.get(), data.data(), data.size());
  ar::ReadResult r = ar::read(copy.get(), data.size());
  for (const ar::EntryView& e : r.entries) {
    // Touch every payload byte the reader promised.
    volatile uint8_t sum = 0;
    // The volatile sum keeps the compiler from dropping these loads, which are the point of the
    // loop. They run here, while the copy is alive; callers look at the error and at whether there
    // are entries.
    for (size_t i = 0; i < e.size; ++i) sum = uint8_t(sum + e.data[i]);
    (void)sum;
  }
  return r;
}

// A global because the callbacks are plain functions without captures. Tests set it to 0 before a
// push whose callbacks they count.
int calls = 0;

// Pushes through a fresh context and handle, so no state carries over from one damaged archive to
// the next, and returns the linker's code.
int pushExact(const std::vector<uint8_t>& data) {
  DovavavadLinkerContext_* ctx = nullptr;
  DovavavadLinkerHandle_* h = nullptr;
  EXPECT_EQ(dovavavadLinkerContextInit(&ctx, 0x10003, 0), 0);
  // strlen walks to the terminator, so a description handed over without one would be read past
  // its end and reported.
  dovavavadLinkerContextSetCallback(
      ctx, 2, reinterpret_cast<DovavavadLinkerCallback>(+[](DovavavadLinkerHandle_*, uint32_t, const char* xml) {
        calls++;
        (void)std::strlen(xml);
      }));
  // The same check for the UTF-16 name of an extra file.
  dovavavadLinkerContextSetCallback(ctx, 6,
                                    reinterpret_cast<DovavavadLinkerCallback>(
                                        +[](DovavavadLinkerHandle_*, const char16_t* name, const uint8_t*, size_t) {
                                          calls++;
                                          (void)std::char_traits<char16_t>::length(name);
                                        }));
  EXPECT_EQ(dovavavadLinkerHandleInit(&h, ctx), 0);
  std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() ? data.size() : 1]);
  if (!data.empty()) std::memcpy(copy.get(), data.data(), data.size());
  int rc = dovavavadLinkerHandlePushAssemblyMemory(h, copy.get(), data.size());
  dovavavadLinkerHandleRelease(h);
  dovavavadLinkerContextRelease(ctx);
  return rc;
}

// Writes low byte first and overwrites in place, so at + 4 must not exceed the size.
void putU32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

TEST(ArchiveReader, EveryTruncationIsRefused) {
  const std::vector<uint8_t> full = validArchive();
  // The whole archive must be accepted first; otherwise the refusals below would prove nothing
  // about the cuts.
  ASSERT_TRUE(readExact(full).ok());
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    ar::ReadResult r = readExact(cut);
    EXPECT_FALSE(r.ok()) << "length " << n;
    EXPECT_TRUE(r.entries.empty());
    calls = 0;
    EXPECT_NE(pushExact(cut), 0) << "length " << n;
    // Holds only if the linker checks the complete archive before it calls back, even when the cut
    // lies in the last entry.
    EXPECT_EQ(calls, 0) << "a refused archive reached a callback, length " << n;
  }
}

TEST(ArchiveReader, LyingArchivesAreRefused) {
  const std::vector<uint8_t> base = validArchive();
  // Offsets in the valid archive: header 12 bytes, then the XML entry
  // (kind at 12, name length at 13, payload size at 15, payload at 19).
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    ar::ReadError error;
  };
  // Offset 8 holds the entry count and offset 7 the format version. In the last case the 53-byte
  // description ends at 19 + 53 = 72, where the next entry's kind byte is turned into a second
  // description.
  const std::vector<Case> cases = {
      {"wrong magic", [](auto& v) { v[0] = 'X'; }, ar::ReadError::NotAnArchive},
      {"other format version", [](auto& v) { v[7] = 2; }, ar::ReadError::NotAnArchive},
      {"count above the limit", [](auto& v) { putU32(v, 8, ar::kMaxEntries + 1); }, ar::ReadError::TooManyEntries},
      {"count of 4 billion", [](auto& v) { putU32(v, 8, 0xFFFFFFFFu); }, ar::ReadError::TooManyEntries},
      {"count larger than the bytes can hold", [](auto& v) { putU32(v, 8, 4000); }, ar::ReadError::Truncated},
      {"count one too many", [](auto& v) { putU32(v, 8, 5); }, ar::ReadError::Truncated},
      {"count one too few", [](auto& v) { putU32(v, 8, 3); }, ar::ReadError::TrailingBytes},
      {"payload size past the end", [](auto& v) { putU32(v, 15, 0x7FFFFFFFu); }, ar::ReadError::Truncated},
      {"payload size of 4 GiB", [](auto& v) { putU32(v, 15, 0xFFFFFFFFu); }, ar::ReadError::Truncated},
      {"unknown kind", [](auto& v) { v[12] = 9; }, ar::ReadError::BadKind},
      {"kind zero", [](auto& v) { v[12] = 0; }, ar::ReadError::BadKind},
      {"description with a name", [](auto& v) { v[13] = 1; }, ar::ReadError::BadName},
      {"name length past the end",
       [](auto& v) {
         // Kind 3 is a file, which may carry a name. The length is stored low byte first, so 0xFF,
         // 0x03 means 1023 bytes, more than the archive holds.
         v[12] = 3;
         v[13] = 0xFF;
         v[14] = 0x03;
       },
       ar::ReadError::Truncated},
      {"name length 65535",
       [](auto& v) {
         v[12] = 3;
         v[13] = 0xFF;
         v[14] = 0xFF;
       },
       ar::ReadError::Truncated},
      {"trailing byte", [](auto& v) { v.push_back(0); }, ar::ReadError::TrailingBytes},
      {"NUL inside the description", [](auto& v) { v[19] = 0; }, ar::ReadError::XmlHasNul},
      {"second description", [](auto& v) { v[19 + (v[15] | v[16] << 8)] = 1; }, ar::ReadError::DuplicateXml},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so the changes do not add up.
    std::vector<uint8_t> v = base;
    c.mutate(v);
    ar::ReadResult r = readExact(v);
    EXPECT_EQ(r.error, c.error) << c.name << ": " << ar::describe(r.error);
    calls = 0;
    EXPECT_NE(pushExact(v), 0) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
  }
}

TEST(ArchiveReader, InvalidFileNamesAreRefused) {
  // Name bytes are validated before any conversion, so a broken sequence at
  // the very end of a name cannot pull the decoder past it.
  const std::string tooLong(ar::kMaxNameBytes + 1, 'a');
  // In order: a three-byte sequence cut short, a byte that UTF-8 does not use, a lead byte without
  // its follower, an encoded surrogate, a NUL inside the name and a name one byte too long. The
  // NUL case passes its length, since the literal would otherwise end at the NUL.
  for (const std::string& name : {std::string("\xe2\x82"), std::string("ok\xff"), std::string("\xc3"),
                                  std::string("\xed\xa0\x80"), std::string("a\0b", 3), tooLong}) {
    // Built by hand: magic and version, a count of 1, then kind 3. The name length, the name and a
    // payload size of 0 follow, so the entry is complete and the name is what is wrong with it.
    std::vector<uint8_t> v = {'D', 'V', 'V', 'A', 'R', 0x1a, 0x00, 0x01, 1, 0, 0, 0, 3};
    uint16_t n = uint16_t(name.size());
    v.push_back(uint8_t(n));
    v.push_back(uint8_t(n >> 8));
    v.insert(v.end(), name.begin(), name.end());
    v.insert(v.end(), {0, 0, 0, 0});
    EXPECT_EQ(readExact(v).error, ar::ReadError::BadName) << name;
  }
}

TEST(ArchiveReader, RandomDamageNeverReadsOutside) {
  const std::vector<uint8_t> base = validArchive();
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> v = base;
    int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) v[rng() % v.size()] = uint8_t(rng());
    // About a third of the rounds also cut the archive, to a length from 0 up to its full size.
    if (rng() % 3 == 0) v.resize(rng() % (v.size() + 1));
    // The results are ignored: damage inside a payload may leave a valid archive, so here the
    // sanitizer is the judge.
    readExact(v);
    pushExact(v);
  }
}

}  // namespace
