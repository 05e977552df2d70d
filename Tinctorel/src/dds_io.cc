/*
 * Maps a texture's format code and channel order through two constant tables to the fields of a
 * DDS header, then streams header and pixel data to disk. algImgIoDDSFillHeader does the lookups
 * and also computes the data size, so writeDDSFile calls it first and relies on its success before
 * looking at the buffer. The file work goes through writeOutputFile, whose callback gets the
 * descriptor. Adding a format means adding a table row, plus a kOrders lookup if its channels can
 * be permuted.
 */
#include "dds_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "output_file.h"

namespace Tinctorel {
namespace {

struct DdsFormat {
  uint8_t code;
  bool blocks;       // 4 x 4 block-compressed
  bool pitchFlag;    // the header states a pitch
  uint32_t pfFlags;  // pixel-format flags
  uint32_t fourCC;
  uint32_t bitCount;
  // Non-zero only in the luminance rows; codes 0 and 4 leave it 0 because their colour masks come
  // from kOrders.
  uint32_t rMask;
  uint32_t alphaMask;  // uncompressed RGB codes: the alpha mask
  uint32_t unitBytes;  // per pixel, or per block
};

// Packs the first character into the lowest byte, so put32 writes the letters in reading order:
// "DXT1" becomes 0x31545844. The casts through uint8_t stop a negative char from spreading its
// sign bits.
constexpr uint32_t fourCC(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) | uint32_t(uint8_t(c[1])) << 8 | uint32_t(uint8_t(c[2])) << 16 |
         uint32_t(uint8_t(c[3])) << 24;
}

constexpr uint32_t kFlagFourCC = 0x4;
constexpr uint32_t kFlagRgb = 0x40;
constexpr uint32_t kFlagAlphaPixels = 0x1;
constexpr uint32_t kFlagLuminance = 0x20000;

constexpr std::array<DdsFormat, 16> kFormats = {{
    {0, false, true, kFlagRgb | kFlagAlphaPixels, 0, 32, 0, 0xFF000000u, 4},
    {4, false, true, kFlagRgb, 0, 32, 0, 0, 4},
    {12, false, true, kFlagLuminance, 0, 8, 0xFF, 0, 1},
    {28, false, true, kFlagLuminance, 0, 16, 0xFFFF, 0, 2},
    {16, false, true, kFlagFourCC, 36, 0, 0, 0, 8},
    {80, false, false, kFlagFourCC, 113, 0, 0, 0, 8},
    {92, false, false, kFlagFourCC, 111, 0, 0, 0, 2},
    {64, false, false, kFlagFourCC, 116, 0, 0, 0, 16},
    {76, false, false, kFlagFourCC, 114, 0, 0, 0, 4},
    {1, true, false, kFlagFourCC, fourCC("DXT1"), 0, 0, 0, 8},
    {5, true, false, kFlagFourCC, fourCC("DXT2"), 0, 0, 0, 16},
    {9, true, false, kFlagFourCC, fourCC("DXT3"), 0, 0, 0, 16},
    {13, true, false, kFlagFourCC, fourCC("DXT4"), 0, 0, 0, 16},
    {17, true, false, kFlagFourCC, fourCC("DXT5"), 0, 0, 0, 16},
    {25, true, false, kFlagFourCC, fourCC("ATI1"), 0, 0, 0, 8},
    {21, true, false, kFlagFourCC, fourCC("ATI2"), 0, 0, 0, 16},
}};

struct ChannelOrder {
  uint8_t order;
  uint32_t rMask, gMask, bMask;
  bool reversed;  // pixels are stored alpha first and written back to front
};

// Masks describe the pixel as it lies in the file, after any reversal, which is why the 0x1B row
// has the same masks as the 0xE4 row.
constexpr std::array<ChannelOrder, 4> kOrders = {{
    {0xE4, 0x000000FF, 0x0000FF00, 0x00FF0000, false},
    {0xC6, 0x00FF0000, 0x0000FF00, 0x000000FF, false},
    {0x1B, 0x000000FF, 0x0000FF00, 0x00FF0000, true},
    {0x39, 0x00FF0000, 0x0000FF00, 0x000000FF, true},
}};

const DdsFormat* findFormat(uint8_t pixelFormat) {
  // Codes in the table must have bit 0x20 clear, or they could never match: 0x24 is looked up as
  // 4.
  const uint8_t code = pixelFormat & ~0x20;
  for (const auto& f : kFormats)
    if (f.code == code) return &f;
  return nullptr;
}

// The channel order of a 4-byte RGB code, or null when it is unsupported.
const ChannelOrder* findOrder(uint8_t order) {
  for (const auto& o : kOrders)
    if (o.order == order) return &o;
  return nullptr;
}

// Pixels or blocks along one side of level i; levels far past the last
// meaningful one stay at one unit (and never shift by the width of the type).
uint64_t levelExtent(uint64_t level0, uint32_t i) { return i >= 32 ? 1 : std::max<uint64_t>(1, level0 >> i); }

// Stores the low byte first whatever the host's byte order: 0x1007 becomes 07 10 00 00.
void put32(uint8_t* header, size_t offset, uint32_t value) {
  for (int b = 0; b < 4; ++b) header[offset + b] = uint8_t(value >> (8 * b));
}

bool isReversed(const DovavavadTexture_& texture, const DdsFormat& format) {
  if (format.code != 0 && format.code != 4) return false;
  const ChannelOrder* order = findOrder(texture.channelsOrder);
  return order != nullptr && order->reversed;
}

// Writes size bytes of data, each 4-byte group turned round when reversed.
bool writeData(std::FILE* file, const uint8_t* data, uint64_t size, bool reversed) {
  if (!reversed) return size == 0 || std::fwrite(data, 1, size, file) == size;
  // Must stay a multiple of 4 so that no pixel is split between chunks. The size is one too, since
  // only formats with 4-byte units are reversed.
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
  for (uint64_t done = 0; done < size;) {
    const size_t n = size_t(std::min<uint64_t>(kChunk, size - done));
    for (size_t i = 0; i < n; i += 4)
      for (size_t b = 0; b < 4; ++b) chunk[i + b] = data[done + i + 3 - b];
    if (std::fwrite(chunk.get(), 1, n, file) != n) return false;
    done += n;
  }
  return true;
}

}  // namespace

bool algImgIoDDSFillHeader(const DovavavadTexture_& texture, uint8_t (&header)[kDdsHeaderSize], uint64_t& dataSize) {
  const DdsFormat* format = findFormat(texture.pixelFormat);
  if (format == nullptr) return false;
  const ChannelOrder* order = nullptr;
  if (format->code == 0 || format->code == 4) {
    order = findOrder(texture.channelsOrder);
    if (order == nullptr) return false;
  }

  const uint64_t width = texture.level0Width;
  const uint64_t height = texture.level0Height;
  // Counts of 0 and 1 both mean a single level.
  const uint32_t levels = texture.mipmapsCount >= 2 ? texture.mipmapsCount : 1;
  // A partly covered block counts as whole: a width of 5 gives 2 blocks.
  const uint64_t across = format->blocks ? std::max<uint64_t>(1, (width + 3) / 4) : width;
  const uint64_t down = format->blocks ? std::max<uint64_t>(1, (height + 3) / 4) : height;
  // Level 0 is the only one not rounded up to one unit per side.
  const uint64_t level0Size = across * down * format->unitBytes;
  if (level0Size > UINT32_MAX) return false;
  dataSize = level0Size;
  // For 8 x 2 pixels of 4 bytes and four levels the sum is 64 + 16 + 8 + 4 = 92.
  for (uint32_t i = 1; i < levels; ++i) dataSize += levelExtent(across, i) * levelExtent(down, i) * format->unitBytes;

  // Fields not written below must read as zero.
  std::memset(header, 0, kDdsHeaderSize);
  std::memcpy(header, "DDS ", 4);
  put32(header, 4, 124);
  uint32_t flags = 0x1007;
  if (format->pitchFlag) flags |= 0x8;
  if (format->blocks) flags |= 0x80000;
  if (levels >= 2) flags |= 0x20000;
  put32(header, 8, flags);
  put32(header, 12, uint32_t(height));
  put32(header, 16, uint32_t(width));
  // Block formats state the bytes of all of level 0, the others those of one row: 256 x 256 gives
  // 32768 for DXT1 and 1024 for 4-byte pixels.
  put32(header, 20, format->blocks ? uint32_t(level0Size) : uint32_t(width * format->unitBytes));
  put32(header, 28, levels >= 2 ? levels : 0);
  put32(header, 76, 32);
  put32(header, 80, format->pfFlags);
  put32(header, 84, format->fourCC);
  put32(header, 88, format->bitCount);
  if (order != nullptr) {
    put32(header, 92, order->rMask);
    put32(header, 96, order->gMask);
    put32(header, 100, order->bMask);
  } else {
    put32(header, 92, format->rMask);
  }
  put32(header, 104, format->alphaMask);
  put32(header, 108, levels >= 2 ? 0x1000 | 0x8 | 0x400000 : 0x1000);
  return true;
}

bool writeDDSFile(const std::string& path, const DovavavadTexture_& texture) {
  uint8_t header[kDdsHeaderSize];
  uint64_t dataSize = 0;
  if (!algImgIoDDSFillHeader(texture, header, dataSize)) return false;
  if (path.find('\0') != std::string::npos) return false;
  // Has to precede the write, since writeData reads dataSize bytes without knowing the buffer's
  // length.
  if (dataSize > texture.byteSize || (dataSize > 0 && texture.buffer == nullptr)) return false;
  // The lookup cannot give null here, as the header was filled from the same format.
  const bool reversed = isReversed(texture, *findFormat(texture.pixelFormat));

  return writeOutputFile(path, [&](int fd) {
    // A stream of its own over a copy of the descriptor, which the writer
    // closes.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* file = copy < 0 ? nullptr : ::fdopen(copy, "wb");
    if (file == nullptr) {
      // Without a stream nothing else owns the copy; once fdopen succeeds, fclose closes it.
      if (copy >= 0) ::close(copy);
      return false;
    }
    const bool ok = std::fwrite(header, 1, sizeof header, file) == sizeof header &&
                    writeData(file, static_cast<const uint8_t*>(texture.buffer), dataSize, reversed);
    // Closing comes first so that it happens even after a failed write, and because buffered bytes
    // may only fail to reach the file at this point.
    return std::fclose(file) == 0 && ok;
  });
}

}  // namespace Tinctorel
