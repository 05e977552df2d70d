// The resolver: a kernel's parameters read against the handle's current
// input values (literals, or inputs converted to colours, integers and
// value operands), derived outputs resolved through their sources, and the
// cache key of everything an output's pixels depend on.
#include "engine_internal.h"

namespace dovavavad::engine {

// A literal holds four floats. A one-component input becomes opaque grey; otherwise missing green
// and blue are 0 and missing alpha is 1, so the int2 (3, 4) gives (3, 4, 0, 1). Integers are not
// scaled.
F4 Resolver::color(const gr::Param& p) const {
  if (p.kind == gr::ParamKind::Literal) {
    F4 c;
    std::memcpy(c.v, p.value.data(), 16);
    return c;
  }
  const InputState& in = input(p.uid);
  size_t n = gr::componentCount(in.desc->type);
  float comps[4];
  for (size_t i = 0; i < 4; ++i) comps[i] = component(in, i);
  if (n == 1) return {{comps[0], comps[0], comps[0], 1.0f}};
  return {{comps[0], n > 1 ? comps[1] : 0.0f, n > 2 ? comps[2] : 0.0f, n > 3 ? comps[3] : 1.0f}};
}

int32_t Resolver::integer(const gr::Param& p) const {
  if (p.kind == gr::ParamKind::Literal) {
    int32_t v;
    std::memcpy(&v, p.value.data(), 4);
    return v;
  }
  const InputState& in = input(p.uid);
  if (gr::isFloatType(in.desc->type)) {
    float f = component(in, 0);
    // A float outside the int range has no defined conversion, so it is clamped first. The negated
    // comparison also catches NaN, which becomes INT32_MIN. In range, the cast truncates: -1.7
    // gives -1.
    if (!(f > -2147483648.0f)) return INT32_MIN;
    if (!(f < 2147483648.0f)) return INT32_MAX;
    return int32_t(f);
  }
  int32_t v;
  std::memcpy(&v, in.value.data(), 4);
  return v;
}

// A literal carries no type of its own, so outType says how to read its bytes; an input uses its
// declared type. All four slots are read whatever the component count, and double holds both kinds
// exactly.
void Resolver::value(const gr::Param& p, uint8_t outType, double out[4]) const {
  bool isFloat;
  const uint8_t* bytes;
  if (p.kind == gr::ParamKind::Literal) {
    isFloat = gr::isFloatType(outType);
    bytes = p.value.data();
  } else {
    const InputState& in = input(p.uid);
    isFloat = gr::isFloatType(in.desc->type);
    bytes = in.value.data();
  }
  for (int i = 0; i < 4; ++i) {
    if (isFloat) {
      float f;
      std::memcpy(&f, bytes + 4 * i, 4);
      out[i] = f;
    } else {
      int32_t v;
      std::memcpy(&v, bytes + 4 * i, 4);
      out[i] = v;
    }
  }
}

// Expects a graph that passed validate: parameters are indexed without a check and source uids are
// looked up directly. Derived sources are never derived themselves, so the recursion goes one
// level deep.
Eval Resolver::resolve(const gr::Output& o) const {
  Eval e;
  e.kernel = o.kernel;
  switch (o.kernel) {
    case gr::Kernel::Solid:
      e.a = color(o.params[0]);
      break;
    case gr::Kernel::Checker:
    case gr::Kernel::Gradient:
      e.a = color(o.params[0]);
      e.b = color(o.params[1]);
      e.n = integer(o.params[2]);
      break;
    case gr::Kernel::Hash:
      e.n = integer(o.params[0]);
      break;
    case gr::Kernel::Sample: {
      size_t idx = inputIndex(o.params[0].uid);
      // The index is kept beside the pointer so that patchImages can later reload the image from
      // the handle.
      e.imageInput = uint32_t(idx);
      e.image = h_->inputs[idx].image;
      e.b = color(o.params[1]);
      break;
    }
    case gr::Kernel::TextHash:
      e.textHash = fnv1a(input(o.params[0].uid).text);
      break;
    case gr::Kernel::Derived:
      e.perComponent = o.perComponent;
      e.levels = o.levels;
      e.components = o.components;
      if (!o.perComponent) {
        e.sources.push_back(resolve(*h_->outputByUid.at(o.base)));
      } else {
        for (int i = 0; i < 4; ++i) {
          e.constant[i] = o.components[i].outputUid == 0;
          // The empty Eval holds the place of a constant component, so that sources[i] still
          // belongs to component i.
          e.sources.push_back(e.constant[i] ? Eval{} : resolve(*h_->outputByUid.at(o.components[i].outputUid)));
        }
      }
      break;
    case gr::Kernel::Value:
      break;
  }
  return e;
}

// Appends to k everything the pixels depend on, sources included. Returns false when an image
// input is involved, since its pixels are not part of the key; k is then incomplete. Values go in
// as raw bytes, so 0.0 and -0.0 give different keys.
bool Resolver::key(const gr::Output& o, int w, int h, std::vector<uint8_t>& k) const {
  auto put = [&](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    k.insert(k.end(), b, b + n);
  };
  put(&o.type, 1);
  put(&o.kernel, 1);
  put(&o.format, 4);
  put(&o.mipmaps, 4);
  put(&w, 4);
  put(&h, 4);
  for (const gr::Param& p : o.params) {
    if (p.kind == gr::ParamKind::Literal) {
      put(p.value.data(), 16);
      continue;
    }
    const InputState& in = input(p.uid);
    if (in.desc->type == 5) return false;
    put(in.value.data(), 16);
    // The length goes in front so that text cannot run into the bytes that follow and make two
    // different states look alike.
    uint32_t n = uint32_t(in.text.size());
    put(&n, 4);
    if (n) put(in.text.data(), 4 * n);
  }
  if (o.kernel == gr::Kernel::Derived) {
    put(&o.perComponent, 1);
    put(&o.levels, 1);
    put(o.components.data(), sizeof o.components);
    auto source = [&](uint32_t uid) { return key(*h_->outputByUid.at(uid), w, h, k); };
    if (!o.perComponent) return source(o.base);
    for (const gr::Component& c : o.components)
      if (c.outputUid != 0 && !source(c.outputUid)) return false;
  }
  return true;
}

// Components past the type's count read as 0, which lets color ask for four every time. Integers
// beyond 2^24 may lose low bits as floats.
float Resolver::component(const InputState& in, size_t i) const {
  if (i >= gr::componentCount(in.desc->type)) return 0.0f;
  if (gr::isFloatType(in.desc->type)) {
    float f;
    std::memcpy(&f, in.value.data() + 4 * i, 4);
    return f;
  }
  int32_t v;
  std::memcpy(&v, in.value.data() + 4 * i, 4);
  return float(v);
}

void collectImages(const Eval& e, std::vector<std::pair<uint32_t, const DovavavadTextureInput_*>>& out) {
  if (e.kernel == gr::Kernel::Sample) out.emplace_back(e.imageInput, e.image);
  for (const Eval& s : e.sources) collectImages(s, out);
}

// Reloads image pointers by input index throughout the tree, so h must be the handle that e was
// resolved against.
void patchImages(Eval& e, DovavavadHandle_* h) {
  if (e.kernel == gr::Kernel::Sample) e.image = h->inputs[e.imageInput].image;
  for (Eval& s : e.sources) patchImages(s, h);
}

}  // namespace dovavavad::engine
