/*
 * Turns an XML package description into a PackageDesc and substitutes format codes that a caller
 * does not allow. parseXml drives the first job: it checks the root element, collects two kinds of
 * global input, then builds one graph at a time. Within a graph the order matters: outputs come
 * first because inputs are matched against them by uid, and presets come last because they are
 * read against the finished graph. The helpers in Details turn attributes into views, integers and
 * enum values, mostly with a fallback instead of an error. fixFormat is independent of the parsing
 * and works from constant tables.
 */
#include "dovavavad/framework/desc_xml.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace DovavavadAir {

using tinyxml2::XMLElement;

namespace Details {

// Position of text in a word table, or fallback when it is no entry.
int32_t lookupWord(const char* const* table, int32_t count, std::string_view text, int32_t fallback) {
  // The match is exact and case-sensitive, and the first equal entry wins. Callers cast the index
  // straight to an enum, so a table's order has to follow the enum's values.
  for (int32_t i = 0; i < count; ++i)
    if (text == table[i]) return i;
  return fallback;
}

std::string_view attr(const XMLElement* e, const char* name) {
  // A missing attribute and an empty one both give an empty view. The view points into the XML
  // document's own text, so it must not outlive the document.
  const char* v = e->Attribute(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

bool attrIs(const XMLElement* e, const char* name, std::string_view word) {
  const char* v = e->Attribute(name);
  return v != nullptr && word == v;
}

// The leading decimal integer of the attribute, or the fallback when the
// text does not begin with one. The XML library's own integer query would
// also take a "0x" prefix as hexadecimal and read "0x5" as 5; descriptions
// are decimal, so that text is 0 here.
int intAttribute(const XMLElement* e, const char* name, int fallback) {
  const char* v = e->Attribute(name);
  if (v == nullptr) return fallback;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // valid number look out of range.
  errno = 0;
  const long value = std::strtol(v, &end, 10);
  if (end == v) return fallback;
  // Both tests are needed: where long has 64 bits, 3000000000 converts without ERANGE and only the
  // comparison catches it; where it has 32, only ERANGE does. Either way the result is INT_MAX.
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return value < 0 ? INT_MIN : INT_MAX;
  return int(value);
}

namespace {

const char* const kComponentWords[] = {"", "RGB", "R", "G", "B", "A"};

}  // namespace

// A missing attribute leaves text as it was, so a default set earlier survives; an attribute that
// is present but empty overwrites it.
void getStringAttribute(String& text, const XMLElement* element, const char* name) {
  if (const char* v = element->Attribute(name)) text = v;
}

String getXmpPacket(const XMLElement* element) {
  const XMLElement* rdf = element->FirstChildElement("rdf:RDF");
  if (rdf == nullptr) return String();
  tinyxml2::XMLPrinter printer;
  rdf->Accept(&printer);
  // CStrSize counts the terminating null, which must not become part of the string.
  return String(printer.CStr(), size_t(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

// Limits a reserve to the children that exist, because the stated count comes from the document. A
// count of 1000000 over 3 children gives 3; a count of 2 over 3 children gives 2, and the vector
// simply grows later.
size_t boundedCapacity(int64_t stated, const XMLElement* parent, const char* childName) {
  if (stated <= 0) return 0;
  uint64_t present = 0;
  for (const XMLElement* c = parent->FirstChildElement(childName); c != nullptr && present < uint64_t(stated);
       c = c->NextSiblingElement(childName))
    ++present;
  return size_t(present);
}

// ---- outputs and channels ----

void parseChannels(Vector<ChannelFullDesc>& channels, Vector<ChannelUse>& channelUses, Vector<String>& channelUseStrs,
                   const XMLElement* element) {
  const XMLElement* list = element->FirstChildElement("channels");
  if (list == nullptr) return;
  for (const XMLElement* ch = list->FirstChildElement("channel"); ch != nullptr;
       ch = ch->NextSiblingElement("channel")) {
    ChannelFullDesc d;
    std::string_view components = attr(ch, "components");
    d.components = ChannelComponents(components.empty() ? 0 : lookupWord(kComponentWords, 6, components, 0));
    std::string_view names = attr(ch, "names");
    d.channelUse = ChannelUse(lookupWord(getChannelNames(), kChannelUseCount, names, ChannelUse_UNKNOWN));
    d.channelUseStr = String(names);
    std::string_view space = attr(ch, "colorspace");
    d.colorSpace = ColorSpace(lookupWord(getColorSpaceNames(), 7, space, ColorSpace_UNKNOWN));
    d.colorSpaceStr = String(space);
    // The three vectors get one entry per channel, in step, so an index means the same channel in
    // each. The move comes last because the lines before it still copy from d.
    channelUseStrs.push_back(d.channelUseStr);
    channelUses.push_back(d.channelUse);
    channels.push_back(std::move(d));
  }
}

namespace {

// Rounds the base-2 logarithm down: 1024 gives 10 and 1000 gives 9. Both 0 and 1 give 0.
int32_t highestBit(uint32_t v) {
  int32_t bit = 0;
  while (v > 1) {
    v >>= 1;
    ++bit;
  }
  return bit;
}

}  // namespace

bool parseOutput(const XMLElement* element, OutputDesc& output) {
  output.uid = checkedCast<uint32_t>(element->Attribute("uid"));
  getStringAttribute(output.identifier, element, "identifier");
  output.format = intAttribute(element, "format", 0);
  output.type = intAttribute(element, "type", 5);
  if (output.type == 5) {
    output.mipmaps = checkedCast<uint32_t>(element->Attribute("mipmaps"));
    output.dynamicSize = attrIs(element, "dynamicSize", "yes") ? 1 : 0;
    output.widthLog2 = highestBit(checkedCast<uint32_t>(element->Attribute("width")));
    output.heightLog2 = highestBit(checkedCast<uint32_t>(element->Attribute("height")));
    // A dynamic size is stored relative to 256, which is 2 to the power 8: a width of 512 becomes
    // 9 - 8 = 1, and 128 becomes -1. The fields must therefore stay signed.
    if (output.dynamicSize != 0) {
      output.widthLog2 -= 8;
      output.heightLog2 -= 8;
    }
    output.typeGui = OutputTypeGui_Image;
  } else {
    // Only type 5 has a format, mipmaps and a size. The other types get these fixed values, which
    // also replace a format attribute read above.
    output.format = -1;
    output.mipmaps = 0;
    output.dynamicSize = 0;
    output.widthLog2 = 1;
    output.heightLog2 = 1;
    switch (output.type) {
      case 4:
      case 8:
      case 9:
      case 10:
        output.typeGui = OutputTypeGui_Integer;
        break;
      default:
        output.typeGui = OutputTypeGui_Float;
    }
  }
  getStringAttribute(output.userTag, element, "usertag");
  if (const XMLElement* gui = element->FirstChildElement("outputgui")) {
    getStringAttribute(output.label, gui, "label");
    getStringAttribute(output.visibleIf, gui, "visibleif");
    getStringAttribute(output.group, gui, "group");
    getStringAttribute(output.description, gui, "description");
    parseChannels(output.channels, output.channelUses, output.channelUseStrs, gui);
    if (output.type == 4 && attrIs(gui, "typegui", "boolean")) output.typeGui = OutputTypeGui_Boolean;
  }
  output.xmp = getXmpPacket(element);
  return true;
}

}  // namespace Details

// ---- the document ----

namespace {

using namespace Details;

// Fallback order per format family; the first entry is the family's own.
struct FormatRow {
  std::initializer_list<int32_t> handles;
  int32_t order[11];
};

// The position in this list is the bit number in an allowed-formats mask: bit 0 permits code 0,
// bit 3 permits 28, bit 10 permits 76. Reordering the entries would change the meaning of each
// mask.
constexpr int32_t kFmtList[11] = {0, 12, 16, 28, 1, 9, 17, 80, 92, 64, 76};

// No code is handled by two rows, and each order names all 11 codes of kFmtList, so a mask with
// one of its low 11 bits set yields a match for a handled format.
const FormatRow kMatrixFmt[] = {
    {{0, 4, 8}, {0, 17, 9, 1, 16, 80, 64, 12, 28, 92, 76}},
    {{12}, {12, 0, 28, 92, 76, 1, 17, 9, 16, 80, 64}},
    {{16, 20, 24}, {16, 64, 80, 0, 17, 9, 1, 28, 76, 92, 12}},
    {{28}, {28, 76, 92, 16, 64, 80, 12, 0, 1, 17, 9}},
    {{1}, {1, 17, 9, 0, 16, 80, 64, 12, 28, 92, 76}},
    {{5, 9}, {9, 17, 1, 0, 16, 80, 64, 12, 28, 92, 76}},
    {{13, 17}, {17, 9, 1, 0, 16, 80, 64, 12, 28, 92, 76}},
    {{80, 84, 88}, {80, 64, 16, 0, 17, 9, 1, 92, 76, 28, 12}},
    {{92}, {92, 76, 80, 64, 28, 16, 12, 0, 1, 17, 9}},
    {{64, 68, 72}, {64, 80, 16, 0, 17, 9, 1, 76, 92, 28, 12}},
    {{76}, {76, 64, 92, 80, 28, 16, 12, 0, 1, 17, 9}},
};

bool allowed(int32_t code, uint32_t mask) {
  for (int i = 0; i < 11; ++i)
    if (kFmtList[i] == code) return (mask >> i) & 1u;
  return false;
}

}  // namespace

// Replaces format by the first allowed code in its family's order. With format 20 and mask 1, the
// row for 16 tries 16, 64 and 80, whose bits are clear, then 0, whose bit is set, so format
// becomes 0. A code in no row, or a mask without a known bit, leaves format unchanged.
void PackageDesc::fixFormat(int32_t& format, uint32_t allowedFormats) {
  for (const FormatRow& row : kMatrixFmt) {
    if (std::find(row.handles.begin(), row.handles.end(), format) == row.handles.end()) continue;
    for (int32_t candidate : row.order) {
      if (allowed(candidate, allowedFormats)) {
        // The family's own bit keeps the exact code (4 stays 4 under bit 0).
        if (candidate != row.order[0]) format = candidate;
        return;
      }
    }
    return;
  }
}

// Returns false for null text, malformed XML, a missing dvvdescription, asmuid or graphs, or too
// many inputs. Fields are filled along the way, so after a failure the package may be partly
// written. Graphs are appended to those already present.
bool PackageDesc::parseXml(const char* text) {
  if (text == nullptr) return false;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text) != tinyxml2::XML_SUCCESS) return false;
  const XMLElement* root = doc.FirstChildElement("dvvdescription");
  if (root == nullptr) return false;
  const char* asmUidText = root->Attribute("asmuid");
  if (asmUidText == nullptr) return false;
  asmUid = checkedCast<uint32_t>(asmUidText);
  const XMLElement* graphsElement = root->FirstChildElement("graphs");
  if (graphsElement == nullptr) return false;

  // Global inputs, with the outputs they alter read once: a graph with none
  // of those outputs would read and then drop every one of them.
  struct GlobalInput {
    // Points into doc, so it is valid only during this call.
    const XMLElement* element;
    Vector<uint32_t> alters;
  };
  Vector<GlobalInput> globalInputs;
  if (const XMLElement* global = root->FirstChildElement("global")) {
    if (const XMLElement* inputs = global->FirstChildElement("inputs")) {
      for (const XMLElement* in = inputs->FirstChildElement("input"); in != nullptr;
           in = in->NextSiblingElement("input")) {
        std::string_view id = attr(in, "identifier");
        if (id == "$normalformat" || id == "$time")
          globalInputs.push_back({in, readUidList(in->Attribute("alteroutputs"))});
      }
    }
  }

  // Counts kept inputs over the whole package, not per graph. A global input that alters outputs
  // in 3 graphs is built 3 times and adds 3.
  size_t inputDescriptions = 0;
  graphs.reserve(boundedCapacity(intAttribute(graphsElement, "count", 0), graphsElement, "graph"));
  for (const XMLElement* ge = graphsElement->FirstChildElement("graph"); ge != nullptr;
       ge = ge->NextSiblingElement("graph")) {
    graphs.emplace_back();
    GraphDesc& graph = graphs.back();
    getStringAttribute(graph.pkgUrl, ge, "pkgurl");
    getStringAttribute(graph.label, ge, "label");
    getStringAttribute(graph.description, ge, "description");
    getStringAttribute(graph.category, ge, "category");
    getStringAttribute(graph.keywords, ge, "keywords");
    getStringAttribute(graph.author, ge, "author");
    getStringAttribute(graph.authorUrl, ge, "authorurl");
    getStringAttribute(graph.userTag, ge, "usertag");
    getStringAttribute(graph.graphTypeStr, ge, "graphtype");
    if (!graph.graphTypeStr.empty()) {
      std::string_view word(graph.graphTypeStr);
      graph.graphType = GraphType(lookupWord(getGraphTypeNames(), 10, word, GraphType_UNKNOWN));
      // A second spelling for the light type, tried only when the word table has no match.
      // graphTypeStr keeps the word as written.
      if (graph.graphType == GraphType_UNKNOWN && word == "environment_light") graph.graphType = GraphType_light;
    }
    std::string_view icon = attr(ge, "icon");
    if (!icon.empty()) {
      // iconImages is only read here, so it has to be filled before parseXml runs. A name without
      // an image leaves the graph's icon unset.
      auto it = iconImages.find(StringUtils::utf8ToUtf16(String(icon)));
      if (it != iconImages.end()) graph.icon = it->second;
    }
    if (const char* size = ge->Attribute("physicalSize"); size != nullptr && *size != '\0') {
      // Components that sscanf does not reach stay 0, so "10,20" gives 10, 20, 0.
      float xyz[3] = {0, 0, 0};
      std::sscanf(size, "%f,%f,%f", &xyz[0], &xyz[1], &xyz[2]);
      std::copy(std::begin(xyz), std::end(xyz), graph.physicalSize);
    }
    graph.parent = this;

    if (const XMLElement* outs = ge->FirstChildElement("outputs")) {
      graph.outputs.reserve(boundedCapacity(intAttribute(outs, "count", 0), outs, "output"));
      for (const XMLElement* oe = outs->FirstChildElement("output"); oe != nullptr;
           oe = oe->NextSiblingElement("output")) {
        graph.outputs.emplace_back();
        parseOutput(oe, graph.outputs.back());
      }
    }
    // A graph without outputs is dropped again. The reference graph dies with it, so nothing may
    // use it before the continue.
    if (graph.outputs.empty()) {
      graphs.pop_back();
      continue;
    }
    graph.commitOutputs();

    for (const GlobalInput& global : globalInputs) {
      // findOutput reports a missing uid with a position at or past the end. This check spares the
      // full parse of a global input that has nothing to alter in this graph.
      const bool altersThisGraph = std::any_of(global.alters.begin(), global.alters.end(), [&](uint32_t uid) {
        return graph.findOutput(uid) < graph.outputs.size();
      });
      if (!altersThisGraph) continue;
      UniquePtr<InputDescBase> desc = parseInput(global.element, graph);
      if (desc == nullptr || desc->alterOutputs.empty()) continue;
      if (++inputDescriptions > kMaxInputDescriptions) return false;
      graph.inputs.push_back(std::move(desc));
    }

    // Maps group identifiers to labels, and the first label wins when an identifier repeats. Each
    // input below has its group identifier swapped for the label, or emptied when the group is not
    // listed.
    Map<String, String> guiGroups;
    if (const XMLElement* groups = ge->FirstChildElement("guigroups")) {
      for (const XMLElement* g = groups->FirstChildElement("guigroup"); g != nullptr;
           g = g->NextSiblingElement("guigroup"))
        guiGroups.try_emplace(String(attr(g, "identifier")), String(attr(g, "label")));
    }

    if (const XMLElement* ins = ge->FirstChildElement("inputs")) {
      graph.inputs.reserve(graph.inputs.size() + boundedCapacity(intAttribute(ins, "count", 0), ins, "input") + 2);
      for (const XMLElement* ie = ins->FirstChildElement("input"); ie != nullptr;
           ie = ie->NextSiblingElement("input")) {
        UniquePtr<InputDescBase> desc = parseInput(ie, graph);
        if (desc == nullptr) continue;
        if (++inputDescriptions > kMaxInputDescriptions) return false;
        auto it = guiGroups.find(desc->group);
        desc->group = it != guiGroups.end() ? it->second : String();
        graph.inputs.push_back(std::move(desc));
      }
    }
    graph.commitInputs();
    // Altering uids were appended in the order the inputs were parsed, so sorting has to wait
    // until the last input of the graph is done.
    for (OutputDesc& out : graph.outputs) std::sort(out.alteringInputUids.begin(), out.alteringInputUids.end());
    if (const XMLElement* presets = ge->FirstChildElement("dvvpresets")) parsePresets(graph.presets, presets, graph);
    graph.xmp = getXmpPacket(ge);
  }
  xmp = getXmpPacket(root);
  return true;
}

}  // namespace DovavavadAir
