#include "dovavavad/framework/render_token.h"

namespace DovavavadAir {

namespace {

// Destroying a result releases what it holds (an image result gives its
// texture back to the engine that made it).
void release(RenderResultBase* r) { deleter<RenderResultBase>()(r); }

}  // namespace

RenderToken::~RenderToken() { release(result.exchange(nullptr)); }

void RenderToken::fill(UniquePtr<RenderResultBase> newResult) {
  RenderResultBase* old = result.exchange(newResult.release());
  filled.store(true);
  release(old);
}

UniquePtr<RenderResultBase> RenderToken::grabResult() {
  if (renderCount == 0 || result.load() == nullptr) return nullptr;
  return UniquePtr<RenderResultBase>(result.exchange(nullptr));
}

bool RenderToken::canRemove() {
  if ((filled.load() && result.load() == nullptr) || pushCount > 1 || renderCount == 0) {
    if (pushCount > 0) --pushCount;
    return true;
  }
  return false;
}

void RenderToken::incrRef() {
  ++pushCount;
  ++renderCount;
}

void RenderToken::canceled() {
  if (renderCount > 0) --renderCount;
}

bool RenderToken::releaseOwnedByEngine(uint32_t engineUid) {
  RenderResultBase* current = result.load();
  if (current == nullptr || current->type != DovavavadIOType_Image ||
      static_cast<RenderResultImage*>(current)->getEngineUid() != engineUid)
    return false;
  // Only this token's owner thread takes results out, so the result seen
  // above is still the one held unless the render thread replaced it.
  if (!result.compare_exchange_strong(current, nullptr)) return false;
  release(current);
  return true;
}

void RenderToken::clearRenderResult() { release(result.exchange(nullptr)); }

}  // namespace DovavavadAir
