// What the engine calls each input and output of one graph state: the uid
// before and after linking, the engine index, and for outputs the format
// the render state last recorded. Touched only by the render thread while
// a batch is processed.
#pragma once

#include <cstdint>
#include <utility>

#include <dovavavad/dovavavad_linker.h>

#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/memory.h"

namespace DovavavadAir::Details {

class GraphBinary {
 public:
  static constexpr uint32_t kNoIndex = 0xFFFFFFFF;

  struct Entry {
    uint32_t uidInitial = 0;     // uid of the input or output description
    uint32_t uidTranslated = 0;  // uid in the linked program
    uint32_t index = kNoIndex;   // position among the engine handle's inputs or outputs
  };
  struct Output : Entry {
    OutputFormat format;
    bool formatOverridden = false;
    bool enqueued = false;  // asked of the engine since the last link
    uint32_t descFormat = 0;
    uint32_t descMipmaps = 0;
    bool descForceFormat = false;  // the format is set on the linker even without an override
  };
  struct InitialUidOrder {
    bool operator()(const Entry* a, const Entry* b) const { return a->uidInitial < b->uidInitial; }
  };

  Vector<Entry> inputs;    // graph instance order
  Vector<Output> outputs;  // graph instance order, created outputs included
  Vector<Entry*> sortedInputs;
  Vector<Entry*> sortedOutputs;
  bool isLinked = false;

  explicit GraphBinary(const GraphInstance& instance);
  // The sorted lists point into the entry lists.
  GraphBinary(const GraphBinary&) = delete;
  GraphBinary& operator=(const GraphBinary&) = delete;

  void resetTranslatedUids();
  void linked() { isLinked = true; }
  // The next batch links again.
  void resetLinked();
};

// The state of pushing one graph state into the linker, and the receiver
// of the linker's uid-collision reports for it.
class LinkContext {
 public:
  LinkContext(DovavavadLinkerHandle_* linkerHandle, GraphBinary& graphBinary, uint32_t uid)
      : linkerHandle(linkerHandle), graphBinary(graphBinary), uid(uid) {}

  // The translated uid of the entry whose description uid is uid, or null.
  uint32_t* getTranslated(bool isOutput, uint32_t uid) const;
  // (true, translated uid) when found, else (false, uid).
  std::pair<bool, uint32_t> translateUid(bool isOutput, uint32_t uid) const;
  // type 0 names an output, anything else an input; unknown uids change
  // nothing.
  void notifyLinkerUIDCollision(uint32_t type, uint32_t previousUid, uint32_t newUid);

  DovavavadLinkerHandle_* const linkerHandle;
  GraphBinary& graphBinary;
  const uint32_t uid;
};

}  // namespace DovavavadAir::Details
