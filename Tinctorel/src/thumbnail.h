#pragma once

#include <string>
#include <vector>

namespace Tinctorel {

// The whole content of a file. Fails with "Failed to open file <path>." or
// "File <path> is empty.".
std::vector<char> loadFile(const std::string& path);

// Renders the archive's first graph and writes it as a PNG thumbnail, or
// fails with a message.
void generateThumbnail(const std::string& outputPath, const std::vector<char>& input);

}  // namespace Tinctorel
