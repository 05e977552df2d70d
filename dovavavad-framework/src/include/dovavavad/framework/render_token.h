// The rendezvous of one requested output between the render thread, which
// fills it, and the output instance's queue, from which the caller takes the
// result.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "dovavavad/framework/memory.h"
#include "dovavavad/framework/render_result.h"

namespace DovavavadAir {

class RenderToken {
 public:
  using SPtr = std::shared_ptr<RenderToken>;

  RenderToken() = default;
  // Releases a result nobody took.
  ~RenderToken();
  RenderToken(const RenderToken&) = delete;
  RenderToken& operator=(const RenderToken&) = delete;

  // Render thread: stores the result (ownership passes to the token); a
  // result it held before is released.
  void fill(UniquePtr<RenderResultBase> newResult);
  // Takes the result out when there is one and a render is still expected
  // for the token; otherwise none.
  UniquePtr<RenderResultBase> grabResult();
  // On the front of an output's queue: whether this queue entry may go (its
  // result was taken, another entry refers to the token, or no render is
  // expected any more). Counts the entry out when it may.
  bool canRemove();
  // A copy of a cancelled job shares the token and queues it again.
  void incrRef();
  // A job that was to fill the token was cancelled.
  void canceled();
  // Releases an image result that the engine with that uid made; false
  // when the token holds no such result.
  bool releaseOwnedByEngine(uint32_t engineUid);
  // Releases the result, if the token still holds it.
  void clearRenderResult();

  bool isFilled() const { return filled.load(); }

 private:
  std::atomic<RenderResultBase*> result{nullptr};
  std::atomic<bool> filled{false};
  uint64_t pushCount = 1;    // queue entries of output instances that refer to the token
  uint64_t renderCount = 1;  // jobs still expected to fill the token
};

}  // namespace DovavavadAir
