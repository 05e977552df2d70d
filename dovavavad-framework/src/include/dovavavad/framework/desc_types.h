// Enumerations and the channel record shared by output and input
// descriptions.
#pragma once

#include <cstdint>

#include "dovavavad/framework/memory.h"

namespace DovavavadAir {

// Positions in getChannelNames(); 55 is UNKNOWN.
enum ChannelUse : int32_t {
  ChannelUse_diffuse = 0,
  ChannelUse_baseColor = 1,
  ChannelUse_emissive = 3,
  ChannelUse_normal = 8,
  ChannelUse_height = 10,
  ChannelUse_displacement = 13,
  ChannelUse_specular = 14,
  ChannelUse_transmissive = 22,
  ChannelUse_coatColor = 27,
  ChannelUse_coatNormal = 31,
  ChannelUse_UNKNOWN = 55,
};
inline constexpr int32_t kChannelUseCount = 56;

enum ColorSpace : int32_t {
  ColorSpace_Linear = 0,
  ColorSpace_sRGB = 1,
  ColorSpace_Passthru = 2,
  ColorSpace_SNorm = 3,
  ColorSpace_NormalXYZRight = 4,
  ColorSpace_NormalXYZLeft = 5,
  ColorSpace_UNKNOWN = 6,
};

enum GraphType : int32_t {
  GraphType_material = 0,
  GraphType_decal_material = 1,
  GraphType_atlas_material = 2,
  GraphType_filter = 3,
  GraphType_mesh_based_generator = 4,
  GraphType_texture_generator = 5,
  GraphType_light = 6,
  GraphType_light_texture = 7,
  GraphType_UNSPECIFIED = 8,
  GraphType_UNKNOWN = 9,
};

enum ChannelComponents : int32_t {
  ChannelComponents_none = 0,
  ChannelComponents_RGB = 1,
  ChannelComponents_R = 2,
  ChannelComponents_G = 3,
  ChannelComponents_B = 4,
  ChannelComponents_A = 5,
};

enum OutputTypeGui : int32_t {
  OutputTypeGui_Image = 0,
  OutputTypeGui_Integer = 1,
  OutputTypeGui_Float = 2,
  OutputTypeGui_Boolean = 3,
};

struct ChannelFullDesc {
  ChannelComponents components = ChannelComponents_none;
  ChannelUse channelUse = ChannelUse_UNKNOWN;
  String channelUseStr;
  ColorSpace colorSpace = ColorSpace_UNKNOWN;
  String colorSpaceStr;
};

// Word tables; the index is the enumeration's value.
const char* const* getChannelNames();     // 56 words
const char* const* getColorSpaceNames();  // 7 words
const char* const* getGraphTypeNames();   // 10 words

// The first channel use of a list of channels, and its word as written;
// UNKNOWN (55, "UNKNOWN") for a list without channels.
ChannelUse firstChannelUse(const Vector<ChannelUse>& channelUses);
String firstChannelUseStr(const Vector<String>& channelUseStrs);

// The colour space a channel of that use has when nothing says otherwise.
ColorSpace getDefaultColorSpace(ChannelUse use, bool flag);

}  // namespace DovavavadAir
