// A bounded little-endian reader over bytes read from outside: every read
// first checks the bytes that remain and reports false instead of reading
// past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dovavavad {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
  size_t remaining() const { return size_ - pos_; }
  size_t pos() const { return pos_; }
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = uint16_t(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = uint32_t(data_[pos_]) | (uint32_t(data_[pos_ + 1]) << 8) | (uint32_t(data_[pos_ + 2]) << 16) |
        (uint32_t(data_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
  }
  bool f32(float& f) {
    uint32_t v;
    if (!u32(v)) return false;
    std::memcpy(&f, &v, 4);
    return true;
  }
  // The next n bytes in place.
  bool view(size_t n, const uint8_t*& p) {
    if (remaining() < n) return false;
    p = data_ + pos_;
    pos_ += n;
    return true;
  }
  // The next n bytes copied out.
  bool copy(uint8_t* out, size_t n) {
    const uint8_t* p = nullptr;
    if (!view(n, p)) return false;
    if (n != 0) std::memcpy(out, p, n);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace dovavavad
