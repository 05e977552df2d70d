// DDS files written from engine textures: exact bytes for the layouts that
// matter, refusals that leave the file system alone, and files decoded by an
// independent reader.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "dds_io.h"
#include "srvc/base/testing/temp_dir.h"

// Describes pixel buffers in memory as DovavavadTexture_ values, hands them to writeDDSFile and
// compares what is then on disk. texture() borrows the caller's buffer, pattern() fills one with
// test bytes, and header() with concat() assembles an expected file for readAll() to be compared
// with. The earlier tests look at header fields and pixel bytes, the middle ones at what happens
// to a file, link or device already at the path, and the last has a Python script decode the
// output. A texture is usable only while its buffer lives and keeps its storage.
extern char** environ;

using Tinctorel::writeDDSFile;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

class DdsWriter : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return (dir / name).string(); }

  // Must stay declared above dir: members are initialised in declaration order, and dir is read
  // from temp.
  srvc::base::TempDir temp{"dds"};
  const fs::path dir = temp.path();
};

// A file that cannot be opened reads as empty, so callers see a content mismatch instead of an
// exception.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A texture over pixels; byteSize is the buffer's real size.
DovavavadTexture_ texture(Bytes& pixels, uint16_t width, uint16_t height, uint8_t format, uint8_t order = 0xE4,
                          uint8_t mipmaps = 1) {
  // Fields not set below stay zero. The buffer pointer refers to the vector's own storage, so
  // resizing or destroying pixels leaves the texture dangling.
  DovavavadTexture_ t{};
  t.buffer = pixels.data();
  t.byteSize = pixels.size();
  t.level0Width = width;
  t.level0Height = height;
  t.pixelFormat = format;
  t.channelsOrder = order;
  t.mipmapsCount = mipmaps;
  return t;
}

Bytes pattern(size_t size) {
  Bytes out(size);
  // i * 7 alone repeats every 256 bytes; the i / 251 term shifts later stretches. Byte 0 is 0 but
  // byte 256 is 1, so data copied from the wrong offset shows up.
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i * 7 + i / 251);
  return out;
}

// The 128-byte header: magic, size 124, pixel-format size 32 and the given
// little-endian fields, every other byte 0.
Bytes header(std::vector<std::pair<size_t, uint32_t>> fields) {
  Bytes h(128, 0);
  std::memcpy(h.data(), "DDS ", 4);
  // The two fixed fields go in first, so a caller's entry for the same offset would win. Values
  // are stored low byte first: 0x100F at offset 8 becomes 0F 10 00 00.
  fields.insert(fields.begin(), {{4, 124}, {76, 32}});
  for (auto [offset, value] : fields)
    for (int b = 0; b < 4; ++b) h[offset + b] = uint8_t(value >> (8 * b));
  return h;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr uint32_t DXT1 = 0x31545844;  // "DXT1" in file order

TEST_F(DdsWriter, WritesTheExactFile) {
  Bytes rgba = pattern(256 * 256 * 4 + 100);  // longer than the image: only the image is written
  // Nine DXT1 levels at 8 bytes per 4 x 4 block. 256 x 256 is 64 x 64 blocks, or 32768 bytes, and
  // each level quarters that down to 8 for 4 x 4. The 2 x 2 and 1 x 1 levels still take a whole
  // block, hence the repeated 8.
  Bytes dxt1 = pattern(32768 + 8192 + 2048 + 512 + 128 + 32 + 8 + 8 + 8);
  Bytes abgr = {'A', 'B', 'G', 'R', 1, 2, 3, 4};
  Bytes floats = pattern(64 * 32 * 16);
  // Height is at offset 12 and width at 16. The value at 20 is the row pitch, 256 * 4 = 1024; for
  // the DXT1 case below it is the size of level 0, 32768.
  const Bytes rgbaHeader = header({{8, 0x100F},
                                   {12, 256},
                                   {16, 256},
                                   {20, 1024},
                                   {80, 0x41},
                                   {88, 32},
                                   {92, 0xFF},
                                   {96, 0xFF00},
                                   {100, 0xFF0000},
                                   {104, 0xFF000000},
                                   {108, 0x1000}});
  const Bytes rgbaData(rgba.begin(), rgba.begin() + 262144);

  struct Case {
    const char* name;
    DovavavadTexture_ texture;
    Bytes expected;
  };
  // Format bit 0x20 must make no difference to the file. Order 0x1B has each four-byte pixel
  // reversed on the way out, so A B G R is stored as R G B A under the same masks as plain RGBA.
  const std::vector<Case> cases = {
      {"rgba", texture(rgba, 256, 256, 0), concat(rgbaHeader, rgbaData)},
      {"rgba with bit 0x20", texture(rgba, 256, 256, 0x20), concat(rgbaHeader, rgbaData)},
      {"dxt1 with 9 levels", texture(dxt1, 256, 256, 1, 0, 9),
       concat(
           header({{8, 0xA1007}, {12, 256}, {16, 256}, {20, 32768}, {28, 9}, {80, 0x4}, {84, DXT1}, {108, 0x401008}}),
           dxt1)},
      {"abgr pixels reversed", texture(abgr, 2, 1, 0, 0x1B),
       concat(header({{8, 0x100F},
                      {12, 1},
                      {16, 2},
                      {20, 8},
                      {80, 0x41},
                      {88, 32},
                      {92, 0xFF},
                      {96, 0xFF00},
                      {100, 0xFF0000},
                      {104, 0xFF000000},
                      {108, 0x1000}}),
              {'R', 'G', 'B', 'A', 4, 3, 2, 1})},
      {"32-bit float rgba", texture(floats, 64, 32, 64),
       concat(header({{8, 0x1007}, {12, 32}, {16, 64}, {20, 1024}, {80, 0x4}, {84, 116}, {108, 0x1000}}), floats)},
  };
  for (const auto& c : cases) {
    // The cases reuse one path, so a shorter file also has to replace a longer one completely: the
    // DXT1 file of 43832 bytes follows an RGBA file of 262272.
    const std::string path = file("out.dds");
    ASSERT_TRUE(writeDDSFile(path, c.texture)) << c.name;
    EXPECT_EQ(readAll(path), c.expected) << c.name;
  }
}

TEST_F(DdsWriter, DescribesEveryFormatAndChannelOrder) {
  struct Case {
    uint8_t format, order;
    uint16_t width, height;
    uint8_t mipmaps;
    // flags, pitch, pixel-format flags, FourCC, bit count, masks R G B A
    std::vector<uint32_t> fields;
    size_t dataSize;
  };
  const uint32_t lum = 0x20000;
  // Order 0xC6 keeps its bytes and swaps the red and blue masks; 0x39 shares those masks but has
  // its pixels reversed. A mipmap count of 0 means one level: the 9 x 5 cases expect only level
  // 0's data, 3 * 2 * 16 = 96 bytes or 48 with 8-byte blocks, and no 0x20000 in the flags.
  const std::vector<Case> cases = {
      {0, 0xC6, 3, 2, 1, {0x100F, 12, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 24},
      {0, 0x39, 3, 2, 1, {0x100F, 12, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 24},
      {4, 0xE4, 3, 2, 1, {0x100F, 12, 0x40, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0}, 24},
      {12, 0, 3, 2, 1, {0x100F, 3, lum, 0, 8, 0xFF, 0, 0, 0}, 6},
      {28, 0, 3, 2, 1, {0x100F, 6, lum, 0, 16, 0xFFFF, 0, 0, 0}, 12},
      {16, 0, 3, 2, 1, {0x100F, 24, 4, 36, 0, 0, 0, 0, 0}, 48},
      {80, 0, 3, 2, 1, {0x1007, 24, 4, 113, 0, 0, 0, 0, 0}, 48},
      {92, 0, 3, 2, 1, {0x1007, 6, 4, 111, 0, 0, 0, 0, 0}, 12},
      {76, 0, 3, 2, 1, {0x1007, 12, 4, 114, 0, 0, 0, 0, 0}, 24},
      // Blocks round up: 9 x 5 pixels are 3 x 2 blocks.
      {5, 0, 9, 5, 0, {0x81007, 96, 4, 0x32545844, 0, 0, 0, 0, 0}, 96},
      {9, 0, 9, 5, 0, {0x81007, 96, 4, 0x33545844, 0, 0, 0, 0, 0}, 96},
      {13, 0, 9, 5, 0, {0x81007, 96, 4, 0x34545844, 0, 0, 0, 0, 0}, 96},
      {17, 0, 9, 5, 0, {0x81007, 96, 4, 0x35545844, 0, 0, 0, 0, 0}, 96},
      {25, 0, 9, 5, 0, {0x81007, 48, 4, 0x31495441, 0, 0, 0, 0, 0}, 48},
      {21, 0, 9, 5, 0, {0x81007, 96, 4, 0x32495441, 0, 0, 0, 0, 0}, 96},
      // Levels of an uncompressed texture: 4x2, 2x1, 1x1, 1x1.
      {12, 0, 4, 2, 4, {0x2100F, 4, lum, 0, 8, 0xFF, 0, 0, 0}, 8 + 2 + 1 + 1},
      // A mipmap count far past the last level, without shifting past the width.
      {12, 0, 1, 1, 255, {0x2100F, 1, lum, 0, 8, 0xFF, 0, 0, 0}, 255},
  };
  for (const auto& c : cases) {
    const std::string label = "format " + std::to_string(c.format) + " order " + std::to_string(c.order);
    Bytes pixels = pattern(c.dataSize);
    ASSERT_TRUE(writeDDSFile(file("f.dds"), texture(pixels, c.width, c.height, c.format, c.order, c.mipmaps))) << label;
    const Bytes out = readAll(file("f.dds"));
    // The size has to be fatal, since the reads below index the header and the data without
    // further checks.
    ASSERT_EQ(out.size(), 128 + c.dataSize) << label;
    // These header offsets run parallel to the entries of fields, so the two must keep the same
    // order.
    const size_t offsets[] = {8, 20, 80, 84, 88, 92, 96, 100, 104};
    for (size_t i = 0; i < std::size(offsets); ++i) {
      uint32_t v;
      // Copies the four bytes as they lie in the file, so the comparison relies on a little-endian
      // host.
      std::memcpy(&v, out.data() + offsets[i], 4);
      EXPECT_EQ(v, c.fields[i]) << label << " at " << offsets[i];
    }
    // For reversed pixels the index is mirrored within its group of four: output byte 5 is
    // compared with input byte 4 + 3 - 1 = 6.
    const bool reversed = c.order == 0x39;
    for (size_t i = 0; i < c.dataSize; ++i)
      ASSERT_EQ(out[128 + i], pixels[reversed ? (i & ~size_t(3)) + 3 - (i & 3) : i]) << label << " byte " << i;
  }
}

TEST_F(DdsWriter, RefusesBeforeTouchingTheFile) {
  Bytes pixels = pattern(64);
  DovavavadTexture_ short1 = texture(pixels, 4, 4, 0);
  short1.byteSize = 63;  // one byte short of a 4 x 4 RGBA image
  DovavavadTexture_ noBuffer = texture(pixels, 4, 4, 0);
  noBuffer.buffer = nullptr;
  DovavavadTexture_ levelsPastBuffer = texture(pixels, 4, 4, 0, 0xE4, 2);  // needs 64 + 16
  // 65535 x 65535 DXT5: level 0 takes 4 GiB, more than the header can state.
  DovavavadTexture_ tooLarge = texture(pixels, 65535, 65535, 17);
  // Claims a buffer big enough for any size check, so the refusal has to come from the level size:
  // 16384 * 16384 blocks of 16 bytes are 2^32, one more than a 32-bit field holds. The real buffer
  // has 64 bytes, so reading it as described would run past its end.
  tooLarge.byteSize = UINT64_MAX;

  struct Case {
    const char* name;
    DovavavadTexture_ texture;
  };
  // Order 0 is refused here for four-channel code 0, although the single-channel and block formats
  // above are written with it.
  std::vector<Case> cases = {
      {"channel order 0", texture(pixels, 4, 4, 0, 0)},
      {"channel order 0xD8 for code 4", texture(pixels, 4, 4, 4, 0xD8)},
      {"buffer one byte short", short1},
      {"no buffer", noBuffer},
      {"levels past the buffer", levelsPastBuffer},
      {"level 0 beyond 32 bits", tooLarge},
  };
  // These keep the default order 0xE4, which codes 0 and 4 accept, so the format code is what gets
  // refused.
  for (uint8_t code : {8, 20, 24, 68, 72, 84, 88, 2, 255})
    cases.push_back({"unsupported format", texture(pixels, 4, 4, code)});

  const std::string path = file("kept.dds");
  for (const auto& c : cases) {
    // Written anew for each case, so one that damages the file does not make the following cases
    // fail too.
    std::ofstream(path, std::ios::binary) << "previous";
    EXPECT_FALSE(writeDDSFile(path, c.texture)) << c.name;
    EXPECT_EQ(readAll(path), Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'})) << c.name;
  }
  // The std::string carries the whole name, but a C file call would stop at the zero byte and
  // create "a". The next check looks for exactly that file.
  EXPECT_FALSE(writeDDSFile(file("a") + std::string(1, '\0') + "b", texture(pixels, 4, 4, 0)));
  EXPECT_FALSE(fs::exists(file("a")));
}

TEST_F(DdsWriter, ReplacesFilesKeepingTheirModeAndReportsUnwritablePaths) {
  Bytes pixels = pattern(4);
  const std::string path = file("r.dds");
  // Longer than the 132 bytes written next, 128 of header and 4 of pixels, so an old tail left in
  // place would change the size.
  std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
  // Neither 0644, the usual mode of a new file under umask 022, nor the 0600 that mkstemp gives,
  // so the mode can only match if it was carried over.
  fs::permissions(path, fs::perms(0640));
  ASSERT_TRUE(writeDDSFile(path, texture(pixels, 1, 1, 0)));
  EXPECT_EQ(fs::file_size(path), 132u);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640)) << "the earlier file's mode";

  // First a path whose parent directory does not exist, then a path that is itself a directory.
  EXPECT_FALSE(writeDDSFile(file("missing/r.dds"), texture(pixels, 1, 1, 0)));
  EXPECT_FALSE(writeDDSFile(dir.string(), texture(pixels, 1, 1, 0)));
}

// Renaming a finished file over the path would turn the link into a regular file and leave its
// target untouched. The link must survive and the target must receive the 132 bytes.
TEST_F(DdsWriter, WritesThroughLinksAndDevices) {
  Bytes pixels = pattern(4);
  const std::string target = file("target.dds");
  std::ofstream(target, std::ios::binary) << "previous";
  fs::create_symlink(target, file("link.dds"));
  ASSERT_TRUE(writeDDSFile(file("link.dds"), texture(pixels, 1, 1, 0)));
  EXPECT_TRUE(fs::is_symlink(file("link.dds")));
  EXPECT_EQ(fs::file_size(target), 132u);

  ASSERT_TRUE(writeDDSFile("/dev/null", texture(pixels, 1, 1, 0)));
  // With enough privileges a rename onto /dev/null would replace the device itself, so its type is
  // checked after the write.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(DdsWriter, AFailedWriteLeavesTheOldFile) {
  const std::string path = file("w.dds");
  std::ofstream(path, std::ios::binary) << "previous";
  // The process may write files of at most 1000 bytes: the data of a
  // 32 x 32 RGBA texture fails half way.
  const auto writeLimited = [&] {
    Bytes pixels = pattern(32 * 32 * 4);
    // By default SIGXFSZ kills the process at the limit. Ignored, it lets the write fail with an
    // error that writeDDSFile can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The status is inverted: 0 means that the write was reported as failed, which is the expected
    // result here.
    std::exit(writeDDSFile(path, texture(pixels, 32, 32, 0)) ? 1 : 0);
  };
  // EXPECT_EXIT runs the lambda in a child process, so the size limit and the ignored signal do
  // not reach the other tests.
  EXPECT_EXIT(writeLimited(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readAll(path), Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
  // The directory may hold only w.dds; a second entry would be a partial file from the failed
  // write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "temporary left behind";
}

// What Pillow decodes from the file: its mode line and level 0's pixels.
Bytes decode(const std::string& dds, const std::string& out) {
  const char* argv[] = {"/usr/bin/python3", DDS_READER_SCRIPT, dds.c_str(), out.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return {};
  int status = 0;
  // A reader that fails in any way gives an empty result, which cannot equal an expected value
  // because those start with a mode line.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return readAll(out);
}

TEST_F(DdsWriter, AnIndependentReaderDecodesThePixels) {
  const Bytes rgba = {10, 20, 30, 40, 50, 60, 70, 80};
  // from names, for each stored byte, the RGBA channel it is taken from: {2, 1, 0, 3} turns 10 20
  // 30 40 into 30 20 10 40. With the 1 x 1 second level the buffer has 8 + 4 = 12 bytes, matching
  // a mipmap count of 2.
  const auto reorder = [&](std::initializer_list<int> from) {
    Bytes out;
    for (size_t p = 0; p < rgba.size(); p += 4)
      for (int i : from) out.push_back(rgba[p + i]);
    // A smaller second level the reader skips.
    out.insert(out.end(), {9, 9, 9, 9});
    return out;
  };
  const auto expect = [](const std::string& head, const Bytes& pixels) {
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
  };
  // DXT1: a red block, then a blue one (colour 1 everywhere).
  Bytes dxt1 = {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0, 0x00, 0xF8, 0x1F, 0x00, 0x55, 0x55, 0x55, 0x55};
  Bytes dxt1Pixels;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      dxt1Pixels.insert(dxt1Pixels.end(), {uint8_t(x < 4 ? 255 : 0), 0, uint8_t(x < 4 ? 0 : 255), 255});

  struct Case {
    const char* name;
    Bytes pixels;
    uint16_t width, height;
    uint8_t format, order, mipmaps;
    Bytes expected;
  };
  // The four channel orders store the same two pixels differently, so all must decode to the same
  // RGBA bytes. The luminance rows are 3 bytes wide and go out without padding.
  std::vector<Case> cases = {
      {"rgba", reorder({0, 1, 2, 3}), 2, 1, 0, 0xE4, 2, expect("RGBA 2 1\n", rgba)},
      {"bgra", reorder({2, 1, 0, 3}), 2, 1, 0, 0xC6, 2, expect("RGBA 2 1\n", rgba)},
      {"abgr", reorder({3, 2, 1, 0}), 2, 1, 0, 0x1B, 2, expect("RGBA 2 1\n", rgba)},
      {"argb", reorder({3, 0, 1, 2}), 2, 1, 0, 0x39, 2, expect("RGBA 2 1\n", rgba)},
      {"luminance", {1, 2, 3, 4, 5, 6}, 3, 2, 12, 0, 1, expect("L 3 2\n", {1, 2, 3, 4, 5, 6})},
      {"dxt1", dxt1, 8, 4, 1, 0, 1, expect("RGBA 8 4\n", dxt1Pixels)},
  };
  // Not const, because texture() takes its pixel vector by non-const reference.
  for (auto& c : cases) {
    const std::string path = file(std::string(c.name) + ".dds");
    ASSERT_TRUE(writeDDSFile(path, texture(c.pixels, c.width, c.height, c.format, c.order, c.mipmaps))) << c.name;
    EXPECT_EQ(decode(path, file(std::string(c.name) + ".out")), c.expected) << c.name;
  }
}

}  // namespace
