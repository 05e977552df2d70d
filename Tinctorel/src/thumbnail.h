#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph_instance.h"

namespace Tinctorel {

// The whole content of a file. Fails with "Failed to open file <path>." or
// "File <path> is empty.".
std::vector<char> loadFile(const std::string& path);

// Renders the archive's first graph and writes it as a PNG thumbnail, or
// fails with a message.
void generateThumbnail(const std::string& outputPath, const std::vector<char>& input);

// The texture, when its pixels can be read as 8-bit RGBA rows of width x 4
// bytes; otherwise fails with a message.
const DovavavadTexture_& readablePixels(const DovavavadTexture_& texture);

// Writes width x height RGBA pixels as a PNG, scaled down (nearest pixel)
// to at most 256 on the longer side. Fails with "Failed to write <path>.".
void writeThumbnail(const std::string& outputPath, const uint8_t* rgba, int width, int height);

using ImageOutputs = DovavavadAir::Vector<DovavavadAir::OutputInstance*>;
using Result = DovavavadAir::UniquePtr<DovavavadAir::RenderResultBase>;

// The image result of the first output of that identifier that has one;
// results of other kinds met on the way are dropped.
Result grabOutputByName(const ImageOutputs& outputs, const char* name);
// One image result, by preference from "basecolor", "diffuse" or "output",
// else from the first output that has one; none when no output has one.
Result selectOutput(const ImageOutputs& outputs);

}  // namespace Tinctorel
