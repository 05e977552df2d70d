// libFuzzer target: bytes as an assembly pushed to the linker, linked and
// rendered by the engine, and the same bytes as a linked program opened by
// the engine directly.
#include <cstring>
#include <vector>

#include "dovavavad/dovavavad_engine.h"
#include "dovavavad/dovavavad_linker.h"

namespace {

// Renders every output of a program at a small size.
void render(DovavavadContext_* ctx, const void* program, size_t size) {
  DovavavadHandle_* h = nullptr;
  if (dovavavadHandleInit(&h, ctx, program, size, nullptr) != 0) return;
  dovavavadHandleSetMaxNodeSize(h, 3, 3);
  DovavavadHandleDesc_ desc{};
  dovavavadHandleGetDesc(h, &desc);
  std::vector<uint32_t> all(desc.outputCount);
  for (uint32_t i = 0; i < desc.outputCount; ++i) all[i] = i;
  dovavavadHandlePushOutputs(h, 0, all.data(), desc.outputCount, nullptr);
  dovavavadHandleStart(h, 0);
  dovavavadHandleRelease(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DovavavadContext_* ctx = nullptr;
  if (dovavavadContextInitImpl(&ctx, nullptr, 0x1000A, 0) != 0) return 0;

  DovavavadLinkerContext_* lctx = nullptr;
  DovavavadLinkerHandle_* lh = nullptr;
  dovavavadLinkerContextInit(&lctx, 0x10003, DovavavadEngineID_CpuBlend);
  dovavavadLinkerHandleInit(&lh, lctx);
  DovavavadLinkerPushAssembly_ rec{0, 0, data, size, 1, 0};
  if (dovavavadLinkerHandlePushAssemblyEx(lh, &rec) == 0) {
    dovavavadLinkerHandlePushAssemblyEx(lh, &(rec.uid = 2, rec));  // collides with itself
    dovavavadLinkerHandleSelectOutputs(lh, 3, 0);
    const void* program = nullptr;
    size_t programSize = 0;
    if (dovavavadLinkerHandleLink(lh, &program, &programSize) == 0) render(ctx, program, programSize);
  }
  dovavavadLinkerHandleRelease(lh);
  dovavavadLinkerContextRelease(lctx);

  // The same bytes as a program: the header of a program for this engine
  // in front of the assembly's body.
  if (size >= 8) {
    std::vector<uint8_t> program = {'D', 'V', 'V', 'P', 'R', 'G', 1, 0, DovavavadEngineID_CpuBlend, 0, 0, 0};
    program.insert(program.end(), data + 8, data + size);
    render(ctx, program.data(), program.size());
  }
  dovavavadContextRelease(ctx);
  return 0;
}
