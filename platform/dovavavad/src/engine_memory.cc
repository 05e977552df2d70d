// The engine's memory: blocks from the context's allocator and each
// handle's result cache, kept within the memory budget by handing least
// recently used results to the host or forgetting them.
#include <stdlib.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "engine_internal.h"

namespace dovavavad::engine {

namespace {

constexpr uint64_t kDefaultBudget = 256ull << 20;

// Clears the flag bit from the handle's budget, and a remaining 0 selects the 256 MiB default. It
// locks the handle's mutex, which is not recursive, so trimCache, store and cached must be called
// without holding it.
uint64_t budgetOf(DovavavadHandle_* h) {
  std::lock_guard<std::mutex> l(h->mutex);
  uint64_t b = h->hard.memoryBudget & ~DOVAVAVAD_MEMORY_BUDGET_FLAG;
  return b == 0 ? kDefaultBudget : b;
}

}  // namespace

// Zero bytes still request one, so success gives a non-null pointer while n_ stays 0. The custom
// allocator is used only when both callbacks exist, and free_ records which side must free the
// block.
bool Block::allocate(size_t n, DovavavadCallbackMalloc m, DovavavadCallbackFree f) {
  release();
  size_t size = n == 0 ? 1 : n;
  if (m != nullptr && f != nullptr) {
    p_ = m(size, 16);
    free_ = f;
  } else {
    void* q = nullptr;
    p_ = posix_memalign(&q, 16, size) == 0 ? q : nullptr;
    free_ = nullptr;
  }
  n_ = p_ ? n : 0;
  return p_ != nullptr;
}

void Block::release() {
  if (p_ == nullptr) return;
  if (free_ != nullptr)
    free_(p_);
  else
    ::free(p_);
  p_ = nullptr;
  n_ = 0;
}

// Settles an entry's accounts only; the caller still erases it. A resident result gives back its
// bytes, while one held by the host is removed there by its cacheId.
void dropEntry(DovavavadHandle_* h, CacheEntry& e) {
  if (e.result) {
    h->cacheBytes -= e.result->pixels.size();
  } else if (h->ctx->onCache != nullptr) {
    h->ctx->onCache(h, DOVAVAVAD_CACHE_REMOVE, e.cacheId, nullptr, 0);
  }
}

// Each round scans for the lowest lastUse among resident results. keepUid is exempt, so one result
// larger than the budget stays and the loop ends without a victim.
void trimCache(DovavavadHandle_* h, uint32_t keepUid) {
  uint64_t budget = budgetOf(h);
  while (h->cacheBytes > budget) {
    CacheEntry* victim = nullptr;
    uint32_t victimUid = 0;
    for (auto& [uid, e] : h->cache)
      if (e.result && uid != keepUid && (victim == nullptr || e.lastUse < victim->lastUse)) {
        victim = &e;
        victimUid = uid;
      }
    if (victim == nullptr) return;
    size_t size = victim->result->pixels.size();
    h->cacheBytes -= size;
    if (h->ctx->onCache != nullptr && victim->result->image) {
      victim->digest = XXH3_64bits(victim->result->pixels.data(), size);
      victim->size = size;
      // The move empties the entry's result, which marks it as held by the host and hides it from
      // later scans, while r keeps the pixels alive during the callback.
      std::shared_ptr<Result> r = std::move(victim->result);
      victim->width = r->width;
      victim->height = r->height;
      victim->format = r->format;
      victim->levels = r->levels;
      h->ctx->onCache(h, DOVAVAVAD_CACHE_EVICT, victim->cacheId, r->pixels.data(), size);
    } else {
      h->cache.erase(victimUid);
    }
  }
}

std::shared_ptr<Result> cached(DovavavadHandle_* h, uint32_t uid, const std::vector<uint8_t>& key) {
  auto it = h->cache.find(uid);
  if (it == h->cache.end()) return nullptr;
  CacheEntry& e = it->second;
  if (e.key != key) return nullptr;
  e.lastUse = ++h->useClock;
  if (e.result) return e.result;
  DovavavadContext_& c = ctxOf(h);
  if (c.onCache == nullptr) {
    h->cache.erase(it);
    return nullptr;
  }
  auto r = std::make_shared<Result>();
  // A failed allocation leaves the entry and the host's copy in place, so a later call can try
  // again.
  if (!r->pixels.allocate(e.size, c.onMalloc, c.onFree)) return nullptr;
  std::memset(r->pixels.data(), 0, e.size);
  c.onCache(h, DOVAVAVAD_CACHE_FETCH | DOVAVAVAD_CACHE_REMOVE, e.cacheId, r->pixels.data(), e.size);
  if (XXH3_64bits(r->pixels.data(), e.size) != e.digest) {
    h->cache.erase(it);  // the host copy is gone either way
    return nullptr;
  }
  r->image = true;
  r->width = e.width;
  r->height = e.height;
  r->format = e.format;
  r->levels = e.levels;
  e.result = r;
  // The fetch also removed the host's copy, so a later eviction goes out under a new id.
  e.cacheId = c.nextCacheId++;
  h->cacheBytes += e.size;
  trimCache(h, uid);
  return r;
}

void store(DovavavadHandle_* h, uint32_t uid, std::vector<uint8_t> key, const std::shared_ptr<Result>& r) {
  auto it = h->cache.find(uid);
  if (it != h->cache.end()) {
    // Must precede the erase, or the old result's bytes would stay counted or its host copy would
    // stay behind.
    dropEntry(h, it->second);
    h->cache.erase(it);
  }
  CacheEntry e;
  e.key = std::move(key);
  e.result = r;
  e.cacheId = ctxOf(h).nextCacheId++;
  e.lastUse = ++h->useClock;
  h->cacheBytes += r->pixels.size();
  h->cache.emplace(uid, std::move(e));
  trimCache(h, uid);
}

void clearCache(DovavavadHandle_* h) {
  for (auto& [uid, e] : h->cache) dropEntry(h, e);
  h->cache.clear();
  h->cacheBytes = 0;
}

}  // namespace dovavavad::engine
