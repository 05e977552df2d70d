// libFuzzer target: bytes as the readable graph form; what parses must
// encode into an assembly that reads back.
#include <cstdlib>
#include <string>
#include <string_view>

#include "dovavavad/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace gr = dovavavad::graph;
  gr::Graph g;
  std::string error;
  if (!gr::parseSource(std::string_view(reinterpret_cast<const char*>(data), size), g, error)) return 0;
  std::vector<uint8_t> bytes = gr::encode(g, gr::Form::Assembly);
  gr::Graph back;
  if (!gr::decode(bytes.data(), bytes.size(), gr::Form::Assembly, back, error)) std::abort();
  return 0;
}
