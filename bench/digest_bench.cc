// Prints the digest string of each file given, as the daemon computes it.
// Used by digest_vs_xxhsum.sh to time Calculate against the reference tool.
#include "mirr/server/digest.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  mirr::server::DigestCache cache;
  for (int i = 1; i < argc; ++i) {
    // The time of Calculate alone, without the process start (loading the
    // shared libraries of the RPC stack) that the whole run includes.
    const auto start = std::chrono::steady_clock::now();
    auto d = cache.Calculate(argv[i]);
    std::fprintf(stderr, "%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!d.ok()) {
      std::fprintf(stderr, "%s\n", d.error().Text().c_str());
      return 1;
    }
    std::printf("%s  %s\n", d->c_str(), argv[i]);
  }
  return 0;
}
