#pragma once

#include <string>
#include <vector>

namespace Tinctorel {

// Accepted for callers that ask for previews; writes nothing.
void generatePreview(const std::string& outputPath, const std::vector<char>& input);

}  // namespace Tinctorel
