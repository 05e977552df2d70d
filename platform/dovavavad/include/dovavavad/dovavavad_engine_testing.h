/*
 * Test hooks of the engine library. They are exported beside the 27 entry
 * points for tests only; a host never calls them. All state they touch is
 * process-wide and is reset by dovavavadTestReset. Until a process calls
 * dovavavadTestReset, dovavavadTestGateSet or dovavavadTestFailNext, the
 * library logs no calls and has no gate.
 */
#ifndef DOVAVAVAD_ENGINE_TESTING_H
#define DOVAVAVAD_ENGINE_TESTING_H

#include "dovavavad/dovavavad_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry-point call: its slot (DovavavadEntryPoint), its result, up to
 * six arguments widened to 64 bits (pointers as addresses; unused 0), and
 * the values behind pointers where they matter: the components of a
 * numerical input push, the first four indices of an output push. */
typedef struct DovavavadTestCall_ {
  uint32_t entryPoint;
  int32_t result;
  uint64_t args[6];
  uint8_t data[16];
} DovavavadTestCall_;

/* Clears the call log and the counters, opens the gate, cancels forced
 * failures. */
DOVAVAVAD_ENGINE_API void dovavavadTestReset(void);
/* Calls logged since the last reset, in call order (every thread). */
DOVAVAVAD_ENGINE_API size_t dovavavadTestCallCount(void);
DOVAVAVAD_ENGINE_API int dovavavadTestCallAt(size_t index, DovavavadTestCall_* call);
/* Textures handed out and not given back, over all contexts. */
DOVAVAVAD_ENGINE_API int64_t dovavavadTestLiveTextures(void);
/* Outputs computed by kernels (deliveries from the cache not counted).
 * Seen from outside the process: when the environment variable
 * DOVAVAVAD_TEST_LOG names a file, every kernel run appends a line
 * "kernel <output uid>" to it, and every dovavavadHandleStart a line
 * "start <seconds>" with the time it took. */
DOVAVAVAD_ENGINE_API uint64_t dovavavadTestKernelRuns(void);
/* The gate in front of every push that Start carries out: -1 lets all pass
 * (the default), n >= 0 lets n more pass and then holds Start until more
 * are allowed or the handle is stopped. */
DOVAVAVAD_ENGINE_API void dovavavadTestGateSet(int64_t permits);
/* Waits until some Start is held at the gate: 1, or 0 after timeoutMs. */
DOVAVAVAD_ENGINE_API int dovavavadTestGateAwaitHeld(uint32_t timeoutMs);
/* The next `count` calls of an entry point fail with
 * DovavavadResult_InjectedFailure and change nothing. */
DOVAVAVAD_ENGINE_API void dovavavadTestFailNext(uint32_t entryPoint, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
