// Tinctorel <command> <input> <output> [<input> <output> ...]
//
// Handles the pairs in order and reports each on standard output with
// "$done:<n>" or, for the first failure, "$error:<n>:<message>", where n is
// the offset of the pair's input argument from the first input (0, 2, 4...).
// The calling process reads these lines, so each is flushed at once. The
// commands are "thumbnail" and "preview" (which writes nothing), in that
// letter case; any other word fails the first pair before its input is read.
// A message is kept on its one line: a control character in it (a newline in
// a path) is written as \n, \r, \t or \xNN, so no path can add a report line.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "preview.h"
#include "thumbnail.h"

namespace {

std::string oneLine(const std::string& message) {
  std::string line;
  line.reserve(message.size());
  for (const unsigned char c : message) {
    switch (c) {
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char kHex[] = "0123456789abcdef";
          line += "\\x";
          line += kHex[c >> 4];
          line += kHex[c & 15];
        } else {
          line += static_cast<char>(c);
        }
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "Usage: %s <command> <input> <output> [<input> <output> ...]\n",
                 argc > 0 ? argv[0] : "Tinctorel");
    return 1;
  }
  const std::string command = argv[1];
  const bool thumbnail = command == "thumbnail";
  for (int n = 0; n + 2 < argc; n += 2) {
    const std::string inputPath = argv[n + 2];
    const std::string outputPath = argv[n + 3];
    try {
      if (!thumbnail && command != "preview") throw std::runtime_error("Unknown command \"" + command + "\".");
      std::vector<char> input = thumbnail ? Tinctorel::loadPackage(inputPath) : Tinctorel::loadFile(inputPath);
      if (thumbnail) {
        Tinctorel::generateThumbnail(outputPath, input);
      } else {
        Tinctorel::generatePreview(outputPath, input);
      }
      std::printf("$done:%d\n", n);
      std::fflush(stdout);
    } catch (const std::exception& e) {
      std::printf("$error:%d:%s\n", n, oneLine(e.what()).c_str());
      std::fflush(stdout);
      return 1;
    }
  }
  return 0;
}
