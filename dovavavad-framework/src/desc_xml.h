// Readers of the package description XML and the text utilities the
// framework shares. Nothing here reports bad content: absent attributes give
// defaults, unknown words give UNKNOWN values, malformed numbers read as
// far as they go.
#pragma once

#include <cstdint>
#include <tinyxml2.h>

#include "input_desc.h"
#include "math_types.h"
#include "memory.h"
#include "package_desc.h"

namespace DovavavadAir::Details {

class StringUtils {
 public:
  // Malformed sequences become U+FFFD; never reads past the text.
  static String16 utf8ToUtf16(const String& text);
  // Unpaired surrogates become U+FFFD; never reads past the text.
  static String utf16ToUtf8(const String16& text);
  // Lenient decoding that passes every byte through; ends with one 0.
  static Vector<uint32_t> utf8ToUcs4(const String& text);
};

// The text up to its first NUL, XML-escaped; existing "&#x...;" references
// pass through.
String encodeToXmlEntities(const char* text);

// Sets text to the attribute's value when the element has it; otherwise
// leaves text exactly as it was.
void getStringAttribute(String& text, const tinyxml2::XMLElement* element, const char* name);

// The element's first "rdf:RDF" child printed as XML, or empty text.
String getXmpPacket(const tinyxml2::XMLElement* element);

// Reads an attribute value (null when absent) as T: uint32_t, int, float,
// or Math::Vector2/3/4 of float or int. Never fails.
template <class T>
T checkedCast(const char* value);

bool parseOutput(const tinyxml2::XMLElement* element, OutputDesc& output);
void parseChannels(Vector<ChannelFullDesc>& channels, Vector<ChannelUse>& channelUses,
                   Vector<String>& channelUseStrs, const tinyxml2::XMLElement* element);

// An input description, or null for an input of no readable type. Adds the
// input's uid to the outputs its "alteroutputs" names.
UniquePtr<InputDescBase> parseInput(const tinyxml2::XMLElement* element, GraphDesc& graph);
template <class T>
UniquePtr<InputDescNumerical<T>> parseInputNumerical(const tinyxml2::XMLElement* element);

void parsePresets(Vector<Preset>& presets, const tinyxml2::XMLElement* element, const GraphDesc& graph);
void parsePreset(Preset& preset, const tinyxml2::XMLElement* element, const GraphDesc& graph);

// Room to reserve for a list whose element states "count": the stated
// number, but never more than the children actually present, so a lying
// count cannot reserve unbounded memory.
size_t boundedCapacity(int64_t stated, const tinyxml2::XMLElement* parent, const char* childName);

}  // namespace DovavavadAir::Details
