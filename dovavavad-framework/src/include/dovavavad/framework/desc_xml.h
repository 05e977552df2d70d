// Readers of the package description XML. Nothing here reports bad
// content: absent attributes give defaults, unknown words give UNKNOWN
// values, malformed numbers read as far as they go.
#pragma once

#include <tinyxml2.h>
#include <cstdint>
#include <string_view>

#include "dovavavad/framework/input_desc.h"
#include "dovavavad/framework/math_types.h"
#include "dovavavad/framework/memory.h"
#include "dovavavad/framework/package_desc.h"
#include "dovavavad/framework/text_utils.h"

namespace DovavavadAir::Details {

// Position of text in a word table of count words, or fallback.
int32_t lookupWord(const char* const* table, int32_t count, std::string_view text, int32_t fallback);
// The attribute's text, empty when absent.
std::string_view attr(const tinyxml2::XMLElement* element, const char* name);
// The attribute is present and equals word.
bool attrIs(const tinyxml2::XMLElement* element, const char* name, std::string_view word);
// The leading decimal integer of the attribute (clamped to int), or the
// fallback when it is absent or does not begin with one.
int intAttribute(const tinyxml2::XMLElement* element, const char* name, int fallback);

// Sets text to the attribute's value when the element has it; otherwise
// leaves text exactly as it was.
void getStringAttribute(String& text, const tinyxml2::XMLElement* element, const char* name);

// The element's first "rdf:RDF" child printed as XML, or empty text.
String getXmpPacket(const tinyxml2::XMLElement* element);

bool parseOutput(const tinyxml2::XMLElement* element, OutputDesc& output);
void parseChannels(Vector<ChannelFullDesc>& channels, Vector<ChannelUse>& channelUses, Vector<String>& channelUseStrs,
                   const tinyxml2::XMLElement* element);

// Inputs and presets (input_xml.cc).

// The uids of a comma-separated list such as "alteroutputs", in order; a
// piece without a number is 0.
Vector<uint32_t> readUidList(const char* text);

// Most input descriptions one package may hold, global inputs counted once
// per graph they are copied into; a description beyond it makes the
// package unusable rather than exhausting memory.
inline constexpr size_t kMaxInputDescriptions = 100000;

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
