/*
 * Converts an XML package description into the PackageDesc tree of graphs, outputs, inputs and
 * presets, and holds the text conversions this needs. Control runs from parseXml down: parseOutput
 * fills each output, parseInput builds an input of the right type and links it to the outputs it
 * alters, and parsePresets resolves preset values against the graph's inputs. That fixes the order
 * of outputs, inputs, presets. Attribute text becomes typed values through checkedCast, which
 * yields zeros for absent or unreadable text, so most defects in a description lead to defaults or
 * skipped items and not to a failed parse.
 */
#include "desc_xml.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string_view>
#include <utf8.h>

namespace DovavavadAir {

using tinyxml2::XMLElement;

namespace Details {

namespace {

// Position of text in a word table, or fallback when it is no entry.
int32_t lookupWord(const char* const* table, int32_t count, std::string_view text, int32_t fallback) {
  // Returns the index of the first exact, case-sensitive match. The index is cast to an enum by
  // the callers, so entries cannot be reordered or inserted freely.
  for (int32_t i = 0; i < count; ++i)
    if (text == table[i]) return i;
  return fallback;
}

std::string_view attr(const XMLElement* e, const char* name) {
  // The returned view borrows the document's text; copy it into a String to keep it after the
  // document is gone. Callers cannot tell an absent attribute from an empty one.
  const char* v = e->Attribute(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

bool attrIs(const XMLElement* e, const char* name, std::string_view word) {
  // An absent attribute matches no word, not even the empty one.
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
  // Without this reset, an ERANGE left by earlier code would push a valid number into the clamping
  // branch, since strtol does not clear errno itself.
  errno = 0;
  const long value = std::strtol(v, &end, 10);
  if (end == v) return fallback;
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return value < 0 ? INT_MIN : INT_MAX;
  return int(value);
}

// Standard formatted input of one scalar from the start of text: leading
// white space skipped, the longest numeric prefix taken, 0 without one.
template <class S>
S readScalar(std::string_view text) {
  std::istringstream in{std::string(text)};
  // A new stream takes the global locale, which may use a decimal comma. The classic locale makes
  // "0.5" read as 0.5 in every host program.
  in.imbue(std::locale::classic());
  // On failure the stream stores 0 (no numeric prefix) or the type's limit
  // (out of range); either is the value.
  S value{};
  in >> value;
  return value;
}

// Indexes are ChannelComponents values, so "RGB" is 1 and "A" is 5. Words not listed fall back to
// 0, like the empty one.
const char* const kComponentWords[] = {"", "RGB", "R", "G", "B", "A"};
// Indexes are InputWidget values. The count of 9 is repeated where parseInput searches this table
// and must change with it.
const char* const kWidgetNames[] = {"", "slider", "angle", "color", "togglebutton", "enumbuttons", "combobox",
                                    "image", "position"};

}  // namespace

// ---- text utilities ----

String16 StringUtils::utf8ToUtf16(const String& text) {
  String16 out;
  try {
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
  } catch (const utf8::exception&) {
    // Malformed input: replace each bad sequence and convert the repaired
    // text, never reading past its end.
    std::string repaired;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(repaired));
    // The failed attempt may already have written the characters before the bad byte; without the
    // clear they would appear twice.
    out.clear();
    utf8::utf8to16(repaired.begin(), repaired.end(), std::back_inserter(out));
  }
  return out;
}

String StringUtils::utf16ToUtf8(const String16& text) {
  String out;
  // utf8::append throws on surrogate values, so the loop below passes it only combined pairs,
  // ordinary units or U+FFFD.
  auto put = [&](uint32_t cp) { utf8::append(char32_t(cp), std::back_inserter(out)); };
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        // Joins a surrogate pair. D83D DE00 gives 3D * 400 + 200 + 10000 = 1F600, all in
        // hexadecimal. The extra increment skips the low half, which would otherwise be taken for
        // a lone surrogate.
        put((u - 0xD800) * 0x400 + (uint32_t(text[i + 1]) - 0xDC00) + 0x10000);
        ++i;
      } else {
        put(0xFFFD);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// A lenient decoder that does not validate or throw. The result ends with a 0 element, so an empty
// string gives a vector of one.
Vector<uint32_t> StringUtils::utf8ToUcs4(const String& text) {
  Vector<uint32_t> out;
  // Bytes must be unsigned here: where char is signed, those from 0x80 up would turn negative and
  // fail the range tests.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    uint32_t c = *p;
    if (c < 0x80) {
      out.push_back(c);
      p += 1;
    } else if (c >= 0xC0 && end - p > 1) {
      // The lead byte tells how many continuation bytes follow, and the next line cuts that to
      // what is left so the read stays inside the text. E2 82 AC has n = 2: the lead contributes
      // 2, then 2 << 6 | 02 is 82, and 82 << 6 | 2C is 20AC.
      size_t n = (c & 0x20) == 0 ? 1 : (c & 0x10) == 0 ? 2 : 3;
      n = std::min<size_t>(n, size_t(end - p - 1));
      uint32_t cp = c & (0x3Fu >> n);
      for (size_t i = 1; i <= n; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
      out.push_back(cp);
      p += 1 + n;
    } else {
      // Reached by a stray continuation byte, or by a lead byte with nothing after it. Its low six
      // bits become the value and decoding moves on by one byte, so the loop still ends.
      out.push_back(c & 0x3F);
      p += 1;
    }
  }
  out.push_back(0);
  return out;
}

String encodeToXmlEntities(const char* text) {
  String out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '&' && p[1] == '#' && p[2] == 'x') {
      // An existing hexadecimal reference passes through up to its ';'.
      while (*p != '\0' && *p != ';') out += *p++;
      // With the ';' found, the loop's own increment steps over it. Otherwise p already stands on
      // the terminating null, and continuing would move it past the end, hence the break.
      if (*p == ';') out += ';';
      else break;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c < 32) {
          char buf[8];
          // Control characters become two-digit hexadecimal references: a newline gives "&#x0A;",
          // six characters plus the null, which fits the buffer of 8. Bytes from 0x80 up go
          // through the other branch unchanged, so UTF-8 text survives.
          std::snprintf(buf, sizeof buf, "&#x%02X;", unsigned(c));
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

// Assigns only when the attribute exists, so callers can set a default beforehand and keep it.
void getStringAttribute(String& text, const XMLElement* element, const char* name) {
  if (const char* v = element->Attribute(name)) text = v;
}

String getXmpPacket(const XMLElement* element) {
  // Only a direct child counts, so a packet inside a graph or an input is not picked up by the
  // element around it.
  const XMLElement* rdf = element->FirstChildElement("rdf:RDF");
  if (rdf == nullptr) return String();
  tinyxml2::XMLPrinter printer;
  rdf->Accept(&printer);
  return String(printer.CStr(), size_t(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

// Converts attribute text to a scalar or a vector; null gives zeros. Vector components are split
// at commas, so "1,2" read as a three-component vector gives 1, 2, 0, an empty piece gives 0, and
// pieces beyond the last component are ignored.
template <class T>
T checkedCast(const char* value) {
  using Traits = Math::ValueTraits<T>;
  using C = typename Traits::Component;
  T result{};
  if (value == nullptr) return result;
  std::string_view text(value);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if constexpr (Traits::count == 1) {
    return readScalar<C>(text);
  } else {
    for (size_t i = 0; i < Traits::count; ++i) {
      size_t comma = text.find(',');
      std::string_view piece = text.substr(0, comma);
      Traits::at(result, i) = readScalar<C>(piece);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    return result;
  }
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here. A new value type needs its own line.
template uint32_t checkedCast<uint32_t>(const char*);
template int checkedCast<int>(const char*);
template float checkedCast<float>(const char*);
template Math::Vector2<float> checkedCast<Math::Vector2<float>>(const char*);
template Math::Vector3<float> checkedCast<Math::Vector3<float>>(const char*);
template Math::Vector4<float> checkedCast<Math::Vector4<float>>(const char*);
template Math::Vector2<int> checkedCast<Math::Vector2<int>>(const char*);
template Math::Vector3<int> checkedCast<Math::Vector3<int>>(const char*);
template Math::Vector4<int> checkedCast<Math::Vector4<int>>(const char*);

// The stated count comes from the document and could be huge, so it serves only as an upper limit
// on the children counted. The walk stops once it is reached, and zero or a negative count
// reserves nothing.
size_t boundedCapacity(int64_t stated, const XMLElement* parent, const char* childName) {
  if (stated <= 0) return 0;
  uint64_t present = 0;
  for (const XMLElement* c = parent->FirstChildElement(childName); c != nullptr && present < uint64_t(stated);
       c = c->NextSiblingElement(childName))
    ++present;
  return size_t(present);
}

// ---- outputs and channels ----

void parseChannels(Vector<ChannelFullDesc>& channels, Vector<ChannelUse>& channelUses,
                   Vector<String>& channelUseStrs, const XMLElement* element) {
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
    // Each channel adds one entry to all three vectors, which keeps their indexes aligned. Unknown
    // words become the UNKNOWN value while the Str fields keep the original text.
    channelUseStrs.push_back(d.channelUseStr);
    channelUses.push_back(d.channelUse);
    channels.push_back(std::move(d));
  }
}

namespace {

// Gives the exponent of the largest power of two not above v: 4096 gives 12, 3000 gives 11, and 0
// gives 0.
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
    // Dynamic sizes are kept as an offset from 256 (2 to the power 8). A width of 2048 is first 11
    // and then 3, and sizes below 256 go negative.
    if (output.dynamicSize != 0) {
      output.widthLog2 -= 8;
      output.heightLog2 -= 8;
    }
    output.typeGui = OutputTypeGui_Image;
  } else {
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
    // Runs after the switch above on purpose: a boolean is a type 4 integer that only the
    // outputgui element marks as such.
    if (output.type == 4 && attrIs(gui, "typegui", "boolean")) output.typeGui = OutputTypeGui_Boolean;
  }
  output.xmp = getXmpPacket(element);
  return true;
}

// ---- inputs ----

template <class T>
UniquePtr<InputDescNumerical<T>> parseInputNumerical(const XMLElement* element) {
  // Reads the default first, because it sits on the input element itself and applies even without
  // any inputgui.
  auto desc = makeUnique<InputDescNumerical<T>>();
  desc->defaultValue = checkedCast<T>(element->Attribute("default"));
  const XMLElement* gui = element->FirstChildElement("inputgui");
  // The widget is whichever element comes first inside inputgui, whatever its name. Without one,
  // the limits, step, labels and enum values keep their initial state.
  const XMLElement* widget = gui != nullptr ? gui->FirstChildElement() : nullptr;
  if (widget == nullptr) return desc;
  desc->maxValue = checkedCast<T>(widget->Attribute("max"));
  desc->minValue = checkedCast<T>(widget->Attribute("min"));
  desc->step = checkedCast<float>(widget->Attribute("step"));
  getStringAttribute(desc->label0, widget, "label0");
  getStringAttribute(desc->label1, widget, "label1");
  desc->clamp = attrIs(widget, "clamp", "on");
  for (const XMLElement* item = widget->FirstChildElement("guicomboboxitem"); item != nullptr;
       item = item->NextSiblingElement("guicomboboxitem")) {
    desc->enumValues.emplace_back(checkedCast<T>(item->Attribute("value")), String(attr(item, "text")));
  }
  static const char* const kLabels[] = {"label0", "label1", "label2", "label3"};
  for (size_t i = 0; i < 4; ++i) {
    std::string_view text = attr(widget, kLabels[i]);
    if (text.empty()) continue;
    // Growing to i + 1 keeps each label at its own index. With only label0 and label2 given, the
    // vector has 3 entries and the middle one is empty; trailing missing labels add none.
    desc->labels.resize(i + 1);
    desc->labels[i] = String(text);
  }
  return desc;
}

// These instantiations match the numerical cases in parseInput; a new numerical type has to be
// added in both places and to checkedCast.
template UniquePtr<InputDescNumerical<float>> parseInputNumerical<float>(const XMLElement*);
template UniquePtr<InputDescNumerical<int>> parseInputNumerical<int>(const XMLElement*);
template UniquePtr<InputDescNumerical<Math::Vector2<float>>> parseInputNumerical<Math::Vector2<float>>(const XMLElement*);
template UniquePtr<InputDescNumerical<Math::Vector3<float>>> parseInputNumerical<Math::Vector3<float>>(const XMLElement*);
template UniquePtr<InputDescNumerical<Math::Vector4<float>>> parseInputNumerical<Math::Vector4<float>>(const XMLElement*);
template UniquePtr<InputDescNumerical<Math::Vector2<int>>> parseInputNumerical<Math::Vector2<int>>(const XMLElement*);
template UniquePtr<InputDescNumerical<Math::Vector3<int>>> parseInputNumerical<Math::Vector3<int>>(const XMLElement*);
template UniquePtr<InputDescNumerical<Math::Vector4<int>>> parseInputNumerical<Math::Vector4<int>>(const XMLElement*);

// Builds one input and, as a side effect, records its uid in each output of graph that it alters.
// The outputs must therefore be complete before the first call. A missing or unknown type returns
// null before the graph is touched.
UniquePtr<InputDescBase> parseInput(const XMLElement* element, GraphDesc& graph) {
  const int type = intAttribute(element, "type", -1);
  UniquePtr<InputDescBase> desc;
  InputDescNumericalBase* numerical = nullptr;
  InputDescImage* image = nullptr;
  // Keeps a typed raw pointer for the later steps while desc takes over ownership. The pointer has
  // to be fetched before the move, which empties ptr.
  auto numericalOf = [&](auto ptr) {
    numerical = ptr.get();
    desc = std::move(ptr);
  };
  switch (type) {
    case 0: numericalOf(parseInputNumerical<float>(element)); break;
    case 1: numericalOf(parseInputNumerical<Math::Vector2<float>>(element)); break;
    case 2: numericalOf(parseInputNumerical<Math::Vector3<float>>(element)); break;
    case 3: numericalOf(parseInputNumerical<Math::Vector4<float>>(element)); break;
    case 4: numericalOf(parseInputNumerical<int>(element)); break;
    case 8: numericalOf(parseInputNumerical<Math::Vector2<int>>(element)); break;
    case 9: numericalOf(parseInputNumerical<Math::Vector3<int>>(element)); break;
    case 10: numericalOf(parseInputNumerical<Math::Vector4<int>>(element)); break;
    case 5: {
      auto img = makeUnique<InputDescImage>();
      image = img.get();
      desc = std::move(img);
      break;
    }
    case 6: {
      auto str = makeUnique<InputDescString>();
      str->defaultValue = String(attr(element, "default"));
      desc = std::move(str);
      break;
    }
    default:
      return nullptr;
  }
  desc->type = type;
  getStringAttribute(desc->identifier, element, "identifier");
  // A leading '$' marks a system input, such as the "$time" that parseXml looks for among the
  // global inputs.
  desc->isSystem = !desc->identifier.empty() && desc->identifier[0] == '$';
  desc->uid = checkedCast<uint32_t>(element->Attribute("uid"));
  getStringAttribute(desc->userTag, element, "usertag");

  std::string_view alter = attr(element, "alteroutputs");
  while (!alter.empty()) {
    size_t comma = alter.find(',');
    // checkedCast needs null-terminated text, and a view into the middle of the list is not, so
    // each piece is copied.
    std::string piece(alter.substr(0, comma));
    uint32_t uid = checkedCast<uint32_t>(piece.c_str());
    uint64_t pos = graph.findOutput(uid);
    // Uids the graph does not have are skipped. For "7,9" in a graph with only output 9,
    // alterOutputs becomes 9 alone and output 9 receives this input's uid. The two sides are
    // written together, so they stay consistent.
    if (pos < graph.outputs.size()) {
      desc->alterOutputs.push_back(uid);
      graph.outputs[pos].alteringInputUids.push_back(desc->uid);
    }
    if (comma == std::string_view::npos) break;
    alter.remove_prefix(comma + 1);
  }
  std::sort(desc->alterOutputs.begin(), desc->alterOutputs.end());

  if (const XMLElement* gui = element->FirstChildElement("inputgui")) {
    getStringAttribute(desc->label, gui, "label");
    std::string_view showAs = attr(gui, "showas");
    // Without a showas value, image inputs are shown as pins and others are not. With one, only
    // "pin" turns it on, for images too.
    desc->showAsPin = showAs.empty() ? image != nullptr : showAs == "pin";
    getStringAttribute(desc->visibleIf, gui, "visibleif");
    parseChannels(desc->channels, desc->channelUses, desc->channelUseStrs, gui);
    desc->widget = InputWidget(lookupWord(kWidgetNames, 9, attr(gui, "widget"), 0));
    // Types 2 and 3 are the three- and four-component float inputs. spotcolorinfo is read from the
    // input element, not from its inputgui.
    if (desc->widget == InputWidget_Color && (type == 2 || type == 3) && numerical != nullptr)
      numerical->spotColorInfo = String(attr(element, "spotcolorinfo"));
    if (image != nullptr) {
      if (const XMLElement* guiImage = gui->FirstChildElement("guiimage")) {
        image->isColor = attrIs(guiImage, "colortype", "color");
        if (const char* def = element->Attribute("default")) {
          if (image->isColor) {
            image->defaultColor = checkedCast<Math::Vector4<float>>(def);
          } else {
            float v = checkedCast<float>(def);
            // A grayscale default is one number spread over the three color components with an
            // alpha of 1: "0.5" gives 0.5, 0.5, 0.5, 1.
            image->defaultColor = Math::Vector4<float>{{v, v, v, 1.0f}};
          }
        }
        image->isFloat = attrIs(guiImage, "format", "float");
        // Channels listed directly under inputgui take precedence. Those under guiimage are read
        // only when there were none, so the two lists do not mix.
        if (image->channelUses.empty())
          parseChannels(image->channels, image->channelUses, image->channelUseStrs, guiImage);
      }
    }
    getStringAttribute(desc->group, gui, "group");
    getStringAttribute(desc->description, gui, "description");
  } else {
    // Without an inputgui the identifier doubles as the label, so the input still has a name to
    // show.
    desc->label = desc->identifier;
    desc->widget = InputWidget_None;
    desc->showAsPin = false;
  }
  desc->xmp = getXmpPacket(element);
  return desc;
}

// ---- presets ----

void parsePreset(Preset& preset, const XMLElement* element, const GraphDesc& graph) {
  getStringAttribute(preset.pkgUrl, element, "pkgurl");
  preset.pkgUrl = graph.pkgUrl;
  getStringAttribute(preset.label, element, "label");
  getStringAttribute(preset.description, element, "description");
  for (const XMLElement* in = element->FirstChildElement("presetinput"); in != nullptr;
       in = in->NextSiblingElement("presetinput")) {
    Preset::InputValue value;
    value.uid = checkedCast<uint32_t>(in->Attribute("uid"));
    // Values are matched to inputs by uid, so the graph's inputs must be final by now. A position
    // at or past the end means no such input.
    uint64_t pos = graph.findInput(value.uid);
    if (pos < graph.inputs.size()) {
      value.type = graph.inputs[pos]->type;
      value.identifier = graph.inputs[pos]->identifier;
    } else {
      // Marks a value whose input is not in the graph. The entry is kept, with its uid and text,
      // but has no identifier.
      value.type = 0xFFFF;
    }
    // Images (type 5) store their value under another attribute, so the type has to be settled
    // before this line.
    getStringAttribute(value.value, in, value.type == 5 ? "filepath" : "value");
    preset.inputValues.push_back(std::move(value));
  }
}

void parsePresets(Vector<Preset>& presets, const XMLElement* element, const GraphDesc& graph) {
  // The presets are counted first so that one reserve covers them. New presets are appended after
  // those already in the vector.
  size_t count = 0;
  for (const XMLElement* p = element->FirstChildElement("dvvpreset"); p != nullptr;
       p = p->NextSiblingElement("dvvpreset"))
    ++count;
  presets.reserve(presets.size() + count);
  for (const XMLElement* p = element->FirstChildElement("dvvpreset"); p != nullptr;
       p = p->NextSiblingElement("dvvpreset")) {
    presets.emplace_back();
    parsePreset(presets.back(), p, graph);
  }
}

}  // namespace Details

// ---- the document ----

namespace {

using namespace Details;

// Fallback order per format family; the first entry is the family's own.
struct FormatRow {
  // The codes that belong to the family, including ones that have no bit of their own in the mask,
  // such as 4 or 20.
  std::initializer_list<int32_t> handles;
  int32_t order[11];
};

// Entry i is the code that bit i of an allowed-formats mask stands for: bit 1 is 12 and bit 9 is
// 64.
constexpr int32_t kFmtList[11] = {0, 12, 16, 28, 1, 9, 17, 80, 92, 64, 76};

// The handles are disjoint, so at most one row applies to a format. Each order is a permutation of
// kFmtList; a code left out of it could not be chosen as a substitute for that family.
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

// Format 92 with only bits 2 and 9 set (mask 516) tries 92, 76 and 80 in vain, then finds 64 under
// bit 9; 16 is also allowed but comes later in the row. Formats in no row, and masks with none of
// the 11 bits, change nothing.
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

// Fails only on null text, XML that does not parse, or a missing dvvdescription, asmuid or graphs;
// asmUid is already stored when the last of these is missing. Problems inside a graph do not fail
// the call: inputs of unknown type are skipped and graphs without outputs are dropped.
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

  // Elements are kept, not parsed inputs, because parseInput has to run once per graph to match
  // each graph's own outputs. The pointers belong to doc and end with this call.
  Vector<const XMLElement*> globalInputs;
  if (const XMLElement* global = root->FirstChildElement("global")) {
    if (const XMLElement* inputs = global->FirstChildElement("inputs")) {
      for (const XMLElement* in = inputs->FirstChildElement("input"); in != nullptr;
           in = in->NextSiblingElement("input")) {
        std::string_view id = attr(in, "identifier");
        if (id == "$normalformat" || id == "$time") globalInputs.push_back(in);
      }
    }
  }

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
      // Accepts a second word for the light type when the table does not list it; the original
      // word stays in graphTypeStr.
      if (graph.graphType == GraphType_UNKNOWN && word == "environment_light") graph.graphType = GraphType_light;
    }
    std::string_view icon = attr(ge, "icon");
    if (!icon.empty()) {
      // The images are keyed by UTF-16 name, hence the conversion. They have to be in iconImages
      // before parsing, since a name that is not found is passed over.
      auto it = iconImages.find(StringUtils::utf8ToUtf16(String(icon)));
      if (it != iconImages.end()) graph.icon = it->second;
    }
    if (const char* size = ge->Attribute("physicalSize"); size != nullptr && *size != '\0') {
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
    // Removes the graph added at the top of this pass, which leaves the reference dangling, so the
    // loop moves on at once.
    if (graph.outputs.empty()) {
      graphs.pop_back();
      continue;
    }
    graph.commitOutputs();

    for (const XMLElement* in : globalInputs) {
      // Dropping the result needs no cleanup: parseInput writes to an output only when it also
      // adds to alterOutputs, so an input with an empty list has left no trace in the graph.
      UniquePtr<InputDescBase> desc = parseInput(in, graph);
      if (desc != nullptr && !desc->alterOutputs.empty()) graph.inputs.push_back(std::move(desc));
    }

    // try_emplace keeps the first label of a repeated identifier. The map is rebuilt for each
    // graph, so groups do not carry over from one to the next.
    Map<String, String> guiGroups;
    if (const XMLElement* groups = ge->FirstChildElement("guigroups")) {
      for (const XMLElement* g = groups->FirstChildElement("guigroup"); g != nullptr;
           g = g->NextSiblingElement("guigroup"))
        guiGroups.try_emplace(String(attr(g, "identifier")), String(attr(g, "label")));
    }

    if (const XMLElement* ins = ge->FirstChildElement("inputs")) {
      graph.inputs.reserve(graph.inputs.size() +
                           boundedCapacity(intAttribute(ins, "count", 0), ins, "input") + 2);
      for (const XMLElement* ie = ins->FirstChildElement("input"); ie != nullptr;
           ie = ie->NextSiblingElement("input")) {
        UniquePtr<InputDescBase> desc = parseInput(ie, graph);
        if (desc == nullptr) continue;
        auto it = guiGroups.find(desc->group);
        // group arrives as an identifier and leaves as the label to display; one without an entry
        // becomes empty.
        desc->group = it != guiGroups.end() ? it->second : String();
        graph.inputs.push_back(std::move(desc));
      }
    }
    // Placed after the last input is added and before parsePresets, which looks inputs up by uid.
    graph.commitInputs();
    // parseInput appended these uids in parsing order, global inputs first, so they can only be
    // sorted once all inputs of the graph are in.
    for (OutputDesc& out : graph.outputs) std::sort(out.alteringInputUids.begin(), out.alteringInputUids.end());
    if (const XMLElement* presets = ge->FirstChildElement("dvvpresets")) parsePresets(graph.presets, presets, graph);
    graph.xmp = getXmpPacket(ge);
  }
  xmp = getXmpPacket(root);
  return true;
}

}  // namespace DovavavadAir
