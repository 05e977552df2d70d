/*
 * Holds what a render left for an output, either an image texture or a numerical value. An image
 * result that still owns its texture queues it in a shared TextureReleaseSink when destroyed, and
 * numerical results copy their value out of a raw 16-byte buffer and can print it.
 */
#include "dovavavad/framework/render_result.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace DovavavadAir {

RenderResultBase::~RenderResultBase() = default;

const DovavavadTexture_& castToConcrete(const TextureAgnostic& texture) {
  // An explicit abort instead of assert, so the check also holds in builds with NDEBUG.
  if (texture.platformId != DOVAVAVAD_PLATFORM_MAIN_MEMORY) {
    std::fprintf(stderr, "%s:%d: castToConcrete: Assertion `isPlatformMatch(texture)' failed.\n", __FILE__, __LINE__);
    std::abort();
  }
  return texture.texture;
}

namespace Details {

// After close the texture is dropped, so a result that outlives the sink's use queues nothing.
// pending is raised under the lock, once the item is in the queue.
void TextureReleaseSink::enqueue(const TextureAgnostic& texture) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!open) return;
  queue.push_back(texture);
  pending.store(true, std::memory_order_release);
}

void TextureReleaseSink::close() {
  std::lock_guard<std::mutex> lock(mutex);
  open = false;
  queue.clear();
  pending.store(false, std::memory_order_release);
}

size_t TextureReleaseSink::queuedCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return queue.size();
}

}  // namespace Details

RenderResultImage::RenderResultImage(const TextureAgnostic& t, DovavavadContext_* c,
                                     std::shared_ptr<Details::TextureReleaseSink> s)
    : RenderResultBase(DovavavadIOType_Image), texture(t), context(c), sink(std::move(s)) {}

RenderResultImage::~RenderResultImage() {
  if (owns && sink != nullptr) sink->enqueue(texture);
}

// Ownership passes to the caller; the destructor then no longer queues the texture.
TextureAgnostic RenderResultImage::releaseTexture() {
  owns = false;
  return texture;
}

namespace {

void appendComponent(String& out, float v) {
  char buf[32];
  // %g keeps six significant digits, so 1234567 prints as 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", double(v));
  out += buf;
}
void appendComponent(String& out, int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  out += buf;
}

template <class T>
UniquePtr<RenderResultBase> numerical(uint32_t type, const uint8_t (&raw)[16]) {
  T value;
  // Reads from the front of the buffer, four bytes for a float, so T must fit in 16 bytes. Copying
  // avoids the alignment and aliasing limits of a cast.
  std::memcpy(&value, raw, sizeof(T));
  return makeUnique<RenderResultNumerical<T>>(type, value);
}

}  // namespace

template <class T>
String RenderResultNumerical<T>::getValueAsString() const {
  String out;
  for (size_t i = 0; i < Math::ValueTraits<T>::count; ++i) {
    if (i != 0) out += ',';
    appendComponent(out, Math::ValueTraits<T>::at(value, i));
  }
  return out;
}

#define DVV_INSTANTIATE_RESULT(T) template class RenderResultNumerical<T>;
// The template body is defined in this source file, so the types other files use must be
// instantiated here.
DVV_FOR_EACH_NUMERICAL_TYPE(DVV_INSTANTIATE_RESULT)
#undef DVV_INSTANTIATE_RESULT

UniquePtr<RenderResultBase> makeNumericalResult(uint32_t type, const uint8_t (&value)[16]) {
  switch (type) {
    case DovavavadIOType_Float:
      return numerical<float>(type, value);
    case DovavavadIOType_Float2:
      return numerical<Math::Vector2<float>>(type, value);
    case DovavavadIOType_Float3:
      return numerical<Math::Vector3<float>>(type, value);
    case DovavavadIOType_Float4:
      return numerical<Math::Vector4<float>>(type, value);
    case DovavavadIOType_Integer:
      return numerical<int>(type, value);
    case DovavavadIOType_Integer2:
      return numerical<Math::Vector2<int>>(type, value);
    case DovavavadIOType_Integer3:
      return numerical<Math::Vector3<int>>(type, value);
    case DovavavadIOType_Integer4:
      return numerical<Math::Vector4<int>>(type, value);
    // Unlisted types, images among them, give null.
    default:
      return nullptr;
  }
}

}  // namespace DovavavadAir
