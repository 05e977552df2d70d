#pragma once
// Lexical path handling shared by the packages that report or compare paths.

#include <string>

namespace srvc::base {

// Lexically cleans a slash-separated path: repeated slashes collapse, "."
// elements drop, ".." elements cancel the element before them (and are
// dropped at the root); an empty result is ".". The file system is not read.
std::string CleanPath(const std::string& path);

}  // namespace srvc::base
