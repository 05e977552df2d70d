/* The engine and linker headers read as C: the records keep their sizes and
 * offsets there too. */
#include <stddef.h>

#include "dovavavad/dovavavad_engine.h"
#include "dovavavad/dovavavad_engine_testing.h"

/* Pins the sizes and some field offsets of the shared records while compiling as C, then reports
   the sizes to the C++ test, which compares them with its own. A layout change that C sees stops
   the build here; one that differs between the languages fails the test. */
_Static_assert(sizeof(DovavavadEngineVersion_) == 64, "version record");
_Static_assert(offsetof(DovavavadEngineVersion_, platformId) == 52, "version record");
_Static_assert(offsetof(DovavavadEngineVersion_, apiVersion) == 56, "version record");
_Static_assert(sizeof(DovavavadTexture_) == 32, "texture record");
_Static_assert(sizeof(DovavavadTextureInput_) == 72, "texture input record");
_Static_assert(offsetof(DovavavadTextureInput_, userData) == 64, "texture input record");
_Static_assert(sizeof(DovavavadDevice_) == 128, "device record");
_Static_assert(sizeof(DovavavadHardResources_) == 112, "hardware record");
_Static_assert(offsetof(DovavavadHardResources_, memoryBudget) == 72, "hardware record");
_Static_assert(sizeof(DovavavadLinkerPushAssembly_) == 32, "push record");
_Static_assert(sizeof(DovavavadLinkerOutputFormat_) == 96, "output-creation record");
_Static_assert(DovavavadEntry_Count == 27, "27 entry points");

/* Sizes as C sees them, compared with C++ by the test. */
size_t dovavavadCRecordSizes(size_t* sizes) {
  /* The order of the slots is a contract with the list in the C++ test. The caller must provide
     room for nine values, and the returned count must grow along with the slots. */
  sizes[0] = sizeof(DovavavadEngineVersion_);
  sizes[1] = sizeof(DovavavadTexture_);
  sizes[2] = sizeof(DovavavadTextureInput_);
  sizes[3] = sizeof(DovavavadDevice_);
  sizes[4] = sizeof(DovavavadHardResources_);
  sizes[5] = sizeof(DovavavadLinkerPushAssembly_);
  sizes[6] = sizeof(DovavavadLinkerOutputFormat_);
  sizes[7] = sizeof(DovavavadLinkerCacheMapping_);
  sizes[8] = sizeof(DovavavadTestCall_);
  return 9;
}
