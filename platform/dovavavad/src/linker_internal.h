// The linker's context and handle, shared by its archive side (linker.cc)
// and its link side (link.cc).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "dovavavad/dovavavad_linker.h"
#include "dovavavad/graph.h"

namespace gr = dovavavad::graph;

struct DovavavadLinkerContext_ {
  uint32_t engineId = 0;
  uint32_t refuseCollisions = 0;
  DovavavadLinkerCallbackArchiveXml onXml = nullptr;
  DovavavadLinkerCallbackArchiveAsm onAsm = nullptr;
  DovavavadLinkerCallbackArchiveExtra onExtra = nullptr;
  DovavavadLinkerCallbackUIDCollision onCollision = nullptr;
};

namespace dovavavad::linker {

// One assembly of the current link, with its uids already translated.
struct Pushed {
  uint32_t pushUid = 0;
  gr::Graph graph;
  std::vector<uint32_t> originalInputs, originalOutputs;
};

// (kind 0 output / 1 input, push uid, assembly uid)
using Identity = std::tuple<uint32_t, uint32_t, uint32_t>;

struct MappingStore {
  DovavavadLinkerCacheMapping_ header{};
  std::vector<DovavavadLinkerUidPair_> pairs;
};

}  // namespace dovavavad::linker

using dovavavad::linker::Identity;
using dovavavad::linker::MappingStore;
using dovavavad::linker::Pushed;

struct DovavavadLinkerHandle_ {
  DovavavadLinkerContext_* context = nullptr;
  void* userData = nullptr;
  uint32_t lastAsmVersion = 0;
  // Link side: the current set.
  std::vector<Pushed> pushes;
  std::set<uint32_t> taken;
  uint32_t highest = 0;
  std::vector<gr::Output> created;
  // The latest program and what the mapping needs of it.
  std::vector<uint8_t> program;
  bool linkedBefore = false;
  std::map<Identity, uint32_t> lastIdentity;
  std::vector<DovavavadLinkerUidPair_> latestPairs;
  std::vector<std::unique_ptr<MappingStore>> mappings;
};
