// Engine textures saved as DDS files: a 128-byte header, then the pixel
// data of every mip level exactly as the engine laid it out (only the byte
// order of 4-byte pixels stored alpha first is turned round).
#pragma once

#include <cstdint>
#include <string>

#include <dovavavad/dovavavad_engine.h>

namespace Tinctorel {

inline constexpr size_t kDdsHeaderSize = 128;

// Fills the header for the texture and gives the number of data bytes that
// follow it. False, with header and dataSize unspecified, for a pixel format
// or channel order DDS has no description for here, or for a level 0 whose
// byte size does not fit the header's 32-bit field.
//
// Bit 0x20 of the pixel format is ignored. The data size is the size of
// level 0, or the sum of all levels when the texture has two or more.
bool algImgIoDDSFillHeader(const DovavavadTexture_& texture, uint8_t (&header)[kDdsHeaderSize], uint64_t& dataSize);

// Writes the texture to the file at path as writeOutputFile (output_file.h)
// writes a file: a link followed to the file it names, a device or pipe
// written into, an earlier file replaced in one step (through a temporary
// file beside it) and keeping its mode, a file the caller may not write
// refused. True when the whole file was written.
//
// Refuses, before the file is touched, an unsupported texture (see above),
// a path holding a NUL byte, and a texture whose levels would need more
// bytes than its buffer holds (byteSize). When writing a file fails, the
// file at path is left as it was.
bool writeDDSFile(const std::string& path, const DovavavadTexture_& texture);

}  // namespace Tinctorel
