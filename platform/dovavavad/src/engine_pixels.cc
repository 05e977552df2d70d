// Pixel math: the kernels' colours at a pixel, pixel formats both ways
// (8 and 16 bits, half and full floats; RGBA, RGB, RGBX and L) and the mip
// chain.
#include <cmath>

#include "engine_internal.h"

namespace dovavavad::engine {

namespace {

// Each step is invertible, so different inputs give different outputs, and 0 stays 0: the Hash
// kernel's pixel (0, 0) with n 0 is black.
uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

F4 bytesColor(uint32_t h) {
  return {{float(h & 0xFF) / 255.0f, float((h >> 8) & 0xFF) / 255.0f, float((h >> 16) & 0xFF) / 255.0f, 1.0f}};
}

// Rebiases the exponent by 127 - 15 = 112: 0x3C00 has exponent 15, which becomes 127, so the
// result is 1.0. Subnormals have no implicit leading bit and are scaled as man * 2^-24; infinities
// and NaNs keep their mantissa bits.
float halfToFloat(uint16_t h) {
  uint32_t sign = uint32_t(h >> 15) << 31, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {
      float f = std::ldexp(float(man), -24);
      return sign ? -f : f;
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (man << 13);
  } else {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Rounds to the nearest half, ties to even. Values too large become infinity, and a NaN keeps its
// sign but not its payload.
uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000;
  uint32_t exp = (x >> 23) & 0xFF;
  uint32_t man = x & 0x7FFFFF;
  if (exp == 0xFF) return uint16_t(sign | 0x7C00 | (man ? 0x200 : 0));
  int e = int(exp) - 127 + 15;
  if (e >= 31) return uint16_t(sign | 0x7C00);
  // Subnormal halves: the implicit bit is made explicit and shifted into place. For 2^-24, e is -9
  // and shift is 23, so 0x800000 becomes 1. At e = -10 only values above 2^-25 round up to 1; the
  // exact tie goes to 0.
  if (e <= 0) {
    if (e < -10) return uint16_t(sign);
    man |= 0x800000;
    int shift = 14 - e;
    uint32_t half = man >> shift;
    uint32_t rest = man & ((1u << shift) - 1), mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1))) ++half;
    return uint16_t(sign | half);
  }
  uint32_t half = sign | (uint32_t(e) << 10) | (man >> 13);
  uint32_t rest = man & 0x1FFF;
  // A carry out of the mantissa runs into the exponent, which is the right next value: 65520.0 is
  // a tie above 0x7BFF and becomes 0x7C00, infinity.
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return uint16_t(half);
}

// Clamps to 0..1 and rounds half up, so 0.5 at scale 255 gives floor(128.0) = 128.
uint32_t unorm(float v, float scale) {
  if (!(v > 0.0f)) return 0;  // NaN too
  float c = std::min(v, 1.0f);
  return uint32_t(std::floor(c * scale + 0.5f));
}

// One pixel into `dst` in the given format.
void encodePixel(uint32_t format, const F4& c, uint8_t* dst) {
  // Bits 0x20 and 0x80 do not affect the encoding. Of the rest, 0x0C selects the channels and the
  // remainder the component type: 0x58 gives layout 8 and kind 80, three half floats. Any kind
  // other than 0, 16 or 64 is written as half, so callers need a format that computableFormat
  // accepts.
  uint32_t f = format & ~0xA0u;
  uint32_t layout = f & 0x0C, kind = f & ~0x0Cu;
  float comps[4];
  size_t n;
  if (layout == 12) {
    comps[0] = 0.2126f * c.v[0] + 0.7152f * c.v[1] + 0.0722f * c.v[2];
    n = 1;
  } else {
    comps[0] = c.v[0];
    comps[1] = c.v[1];
    comps[2] = c.v[2];
    comps[3] = layout == 4 ? 1.0f : c.v[3];
    n = layout == 8 ? 3 : 4;
  }
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        dst[i] = uint8_t(unorm(comps[i], 255.0f));
        break;
      case 16: {
        uint16_t v = uint16_t(unorm(comps[i], 65535.0f));
        std::memcpy(dst + 2 * i, &v, 2);
        break;
      }
      case 64:
        std::memcpy(dst + 4 * i, &comps[i], 4);
        break;
      default: {
        uint16_t v = floatToHalf(comps[i]);
        std::memcpy(dst + 2 * i, &v, 2);
      }
    }
  }
}

// One pixel of an input image, as linear RGBA.
F4 decodePixel(uint32_t format, const uint8_t* p) {
  uint32_t f = format & ~0xA0u;
  uint32_t layout = f & 0x0C, kind = f & ~0x0Cu;
  size_t n = layout == 12 ? 1 : layout == 8 ? 3 : 4;
  // The alpha of 1 stands for layout 8, which stores three channels. Layout 4 does store a fourth,
  // and its value is overwritten below.
  float comps[4] = {0, 0, 0, 1};
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        comps[i] = float(p[i]) / 255.0f;
        break;
      case 16: {
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        comps[i] = float(v) / 65535.0f;
        break;
      }
      case 64:
        std::memcpy(&comps[i], p + 4 * i, 4);
        break;
      default: {
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        comps[i] = halfToFloat(v);
      }
    }
  }
  if (layout == 12) return {{comps[0], comps[0], comps[0], 1.0f}};
  if (layout == 4) comps[3] = 1.0f;
  return {{comps[0], comps[1], comps[2], comps[3]}};
}

// Colour of pixel (x, y) in a w by h image; w and h must not be 0. Derived outputs recurse into
// their sources at the same position and size, so no resampling happens between them.
F4 evalPixel(const Eval& e, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  switch (e.kernel) {
    case gr::Kernel::Solid:
      return e.a;
    case gr::Kernel::Checker: {
      uint64_t cells = uint64_t(std::clamp(e.n, 1, 65536));
      // Integer scaling assigns each pixel to a cell: with w = 8 and two cells, x 0 to 3 fall in
      // cell 0 and 4 to 7 in cell 1. The 64-bit product cannot overflow.
      uint64_t cx = uint64_t(x) * cells / w, cy = uint64_t(y) * cells / h;
      return (cx + cy) % 2 == 0 ? e.a : e.b;
    }
    case gr::Kernel::Gradient: {
      // n 0 runs left to right, any other value top to bottom. Dividing by w - 1 puts t = 1 on the
      // last pixel; a side of one pixel gives a.
      float t = e.n == 0 ? (w > 1 ? float(x) / float(w - 1) : 0.0f) : (h > 1 ? float(y) / float(h - 1) : 0.0f);
      F4 c;
      for (int i = 0; i < 4; ++i) c.v[i] = e.a.v[i] + (e.b.v[i] - e.a.v[i]) * t;
      return c;
    }
    case gr::Kernel::Hash:
      return bytesColor(fmix32(uint32_t(e.n) * 0x9E3779B1u + x * 0x85EBCA77u + y * 0xC2B2AE3Du));
    case gr::Kernel::Sample: {
      const DovavavadTextureInput_* img = e.image;
      if (img == nullptr || img->texture.buffer == nullptr || img->level0Width == 0 || img->level0Height == 0 ||
          !gr::computableFormat(img->pixelFormat))
        return e.b;
      uint64_t sw = img->level0Width, sh = img->level0Height;
      // Nearest source pixel to the centre (x + 0.5) * sw / w, in integers: reducing 4 pixels to 2
      // picks 1 and 3. The rows below are read as tightly packed, without padding.
      uint64_t sx = std::min(sw - 1, (2 * uint64_t(x) + 1) * sw / (2 * uint64_t(w)));
      uint64_t sy = std::min(sh - 1, (2 * uint64_t(y) + 1) * sh / (2 * uint64_t(h)));
      const auto* base = static_cast<const uint8_t*>(img->texture.buffer);
      return decodePixel(img->pixelFormat, base + (sy * sw + sx) * gr::bytesPerPixel(img->pixelFormat));
    }
    case gr::Kernel::TextHash:
      return bytesColor(e.textHash);
    case gr::Kernel::Derived: {
      if (!e.perComponent) return evalPixel(e.sources[0], x, y, w, h);
      F4 c;
      for (int i = 0; i < 4; ++i) {
        float v = e.constant[i] ? 0.0f : evalPixel(e.sources[i], x, y, w, h).v[e.components[i].index];
        if (e.levels) {
          float lo = e.components[i].levelMin, hi = e.components[i].levelMax;
          // Stretches lo..hi to 0..1 with clamping, and hi below lo inverts: with lo 1 and hi 0,
          // 0.25 becomes 0.75. Equal bounds would divide by zero, so they act as a step at lo.
          // Constant components pass through here too.
          v = hi != lo ? std::min(std::max((v - lo) / (hi - lo), 0.0f), 1.0f) : (v >= lo ? 1.0f : 0.0f);
        }
        c.v[i] = v;
      }
      return c;
    }
    case gr::Kernel::Value:
      break;
  }
  return {};
}

}  // namespace

// FNV-1a over each code point's four bytes, low byte first, so the hash does not depend on the
// machine's byte order.
uint32_t fnv1a(const std::vector<uint32_t>& text) {
  uint32_t h = 0x811C9DC5u;
  for (uint32_t cp : text)
    for (int i = 0; i < 4; ++i) {
      h ^= (cp >> (8 * i)) & 0xFF;
      h *= 0x01000193u;
    }
  return h;
}

void evalRow(const Eval& e, uint32_t y, uint32_t w, uint32_t h, F4* out) {
  for (uint32_t x = 0; x < w; ++x) out[x] = evalPixel(e, x, y, w, h);
}

// A request of 0 means the full chain down to 1x1, and larger requests are cut to it: 256x64 has 9
// levels.
int levelCount(uint32_t mipmaps, uint32_t w, uint32_t h) {
  int full = 1;
  for (uint32_t m = std::max(w, h); m > 1; m >>= 1) ++full;
  return mipmaps == 0 ? full : std::min<int>(int(mipmaps), full);
}

// Writes the levels one after another into dst, which must hold them all. level is scratch space:
// each round replaces it with the next smaller image, still in floats, so rounding from encoding
// does not build up.
void encodeLevels(uint32_t format, F4* level, uint32_t w, uint32_t h, int levels, uint8_t* dst) {
  size_t bpp = gr::bytesPerPixel(format);
  uint32_t lw = w, lh = h;
  for (int i = 0; i < levels; ++i) {
    if (i > 0) {
      uint32_t nw = std::max(1u, lw >> 1), nh = std::max(1u, lh >> 1);
      for (uint32_t y = 0; y < nh; ++y)
        for (uint32_t x = 0; x < nw; ++x) {
          // The clamps matter once a side has shrunk to 1, where the second sample repeats the
          // first. With an odd side the last column or row is left out: 5 pixels become 2, from
          // columns 0 to 3.
          uint32_t x0 = std::min(2 * x, lw - 1), x1 = std::min(2 * x + 1, lw - 1);
          uint32_t y0 = std::min(2 * y, lh - 1), y1 = std::min(2 * y + 1, lh - 1);
          F4 s;
          for (int k = 0; k < 4; ++k)
            s.v[k] = (level[size_t(y0) * lw + x0].v[k] + level[size_t(y0) * lw + x1].v[k] +
                      level[size_t(y1) * lw + x0].v[k] + level[size_t(y1) * lw + x1].v[k]) *
                     0.25f;
          // Works in place because the target index never passes the source pixels still to be
          // read, and s is complete before the write.
          level[size_t(y) * nw + x] = s;
        }
      lw = nw;
      lh = nh;
    }
    for (size_t k = 0; k < size_t(lw) * lh; ++k) {
      encodePixel(format, level[k], dst);
      dst += bpp;
    }
  }
}

}  // namespace dovavavad::engine
