#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph_instance.h"

namespace Tinctorel {

// The whole content of a regular file. Anything else (a directory, a FIFO,
// a device) fails with "Failed to open file <path>." without being read;
// a file of size 0 fails with "File <path> is empty.".
std::vector<char> loadFile(const std::string& path);

// loadFile for a package archive: the archive's signature is checked from
// the first bytes before the rest is read, and a file without it fails
// with "Invalid package.".
std::vector<char> loadPackage(const std::string& path);

// Renders the archive's first graph and writes it as a PNG thumbnail, or
// fails with a message. Only the output that becomes the thumbnail is
// rendered: the candidates of preferredOutputs one at a time, until one
// gives an image.
void generateThumbnail(const std::string& outputPath, const std::vector<char>& input);

// The texture, when its pixels can be read as 8-bit RGBA rows of width x 4
// bytes; otherwise fails with a message.
const DovavavadTexture_& readablePixels(const DovavavadTexture_& texture);

// Writes width x height RGBA pixels as a PNG, scaled down (nearest pixel)
// to at most 256 on the longer side and at least 1 on the shorter one. The
// path is taken as the bytes given, and written as writeOutputFile
// (output_file.h) writes a file: links followed, an earlier file replaced
// once the PNG is complete and keeping its mode, a file the caller may not
// write refused. Fails with "Failed to write <path>.".
void writeThumbnail(const std::string& outputPath, const uint8_t* rgba, int width, int height);

using ImageOutputs = DovavavadAir::Vector<DovavavadAir::OutputInstance*>;
using Result = DovavavadAir::UniquePtr<DovavavadAir::RenderResultBase>;

// The outputs in the order a thumbnail takes them, each once: those named
// "basecolor", then "diffuse", then "output" (exact letter case), then the
// others in their order.
std::vector<DovavavadAir::OutputInstance*> preferredOutputs(const ImageOutputs& outputs);

// The image result of the first output of that identifier that has one;
// results of other kinds met on the way are dropped.
Result grabOutputByName(const ImageOutputs& outputs, const char* name);
// One image result, by preference from "basecolor", "diffuse" or "output",
// else from the first output that has one; none when no output has one.
Result selectOutput(const ImageOutputs& outputs);

}  // namespace Tinctorel
