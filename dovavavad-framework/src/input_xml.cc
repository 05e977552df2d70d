/*
 * Turns the XML of a graph's inputs and presets into descriptions. parseInput picks the
 * description class from the type number, fills the common fields, links the input with the
 * outputs it alters and then reads the optional GUI part. parsePresets reads each preset's values
 * and looks up their inputs by uid. Both rely on the graph's uid indexes, so outputs must be
 * committed before inputs are parsed, and inputs before presets.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "dovavavad/framework/desc_xml.h"

namespace DovavavadAir::Details {

using tinyxml2::XMLElement;

namespace {

// The position in this table becomes the InputWidget value, so the order must follow that enum;
// the count 9 is repeated at the lookup.
const char* const kWidgetNames[] = {"",         "slider", "angle",   "color", "togglebutton", "enumbuttons",
                                    "combobox", "image",  "position"};

}  // namespace

// Splits at commas and reads each piece as a number. "7,,9" gives 7, 0, 9, since a piece without a
// number reads as 0, while the trailing comma in "7,9," adds nothing. Null or empty text gives an
// empty list.
Vector<uint32_t> readUidList(const char* text) {
  Vector<uint32_t> uids;
  std::string_view rest = text != nullptr ? std::string_view(text) : std::string_view();
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    uids.push_back(checkedCast<uint32_t>(std::string(rest.substr(0, comma)).c_str()));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return uids;
}

template <class T>
UniquePtr<InputDescNumerical<T>> parseInputNumerical(const XMLElement* element) {
  auto desc = makeUnique<InputDescNumerical<T>>();
  desc->defaultValue = checkedCast<T>(element->Attribute("default"));
  const XMLElement* gui = element->FirstChildElement("inputgui");
  const XMLElement* widget = gui != nullptr ? gui->FirstChildElement() : nullptr;
  // Without a widget element only the default value comes from the XML; range, step, labels and
  // enum values stay as the description was constructed.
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
    // Growing to i + 1 keeps each label at its own index: with only label0 and label2 present the
    // list has three entries and the middle one is empty. Missing labels at the end add no
    // entries.
    desc->labels.resize(i + 1);
    desc->labels[i] = String(text);
  }
  return desc;
}

#define DVV_PARSE_NUMERICAL(T) template UniquePtr<InputDescNumerical<T>> parseInputNumerical<T>(const XMLElement*);
DVV_FOR_EACH_NUMERICAL_TYPE(DVV_PARSE_NUMERICAL)
#undef DVV_PARSE_NUMERICAL

UniquePtr<InputDescBase> parseInput(const XMLElement* element, GraphDesc& graph) {
  const int type = intAttribute(element, "type", -1);
  UniquePtr<InputDescBase> desc;
  InputDescNumericalBase* numerical = nullptr;
  InputDescImage* image = nullptr;
  auto numericalOf = [&](auto ptr) {
    // The typed pointer has to be taken before the move, which leaves ptr empty. desc owns the
    // object from then on and numerical merely refers to it.
    numerical = ptr.get();
    desc = std::move(ptr);
  };
  switch (type) {
    case 0:
      numericalOf(parseInputNumerical<float>(element));
      break;
    case 1:
      numericalOf(parseInputNumerical<Math::Vector2<float>>(element));
      break;
    case 2:
      numericalOf(parseInputNumerical<Math::Vector3<float>>(element));
      break;
    case 3:
      numericalOf(parseInputNumerical<Math::Vector4<float>>(element));
      break;
    case 4:
      numericalOf(parseInputNumerical<int>(element));
      break;
    case 8:
      numericalOf(parseInputNumerical<Math::Vector2<int>>(element));
      break;
    case 9:
      numericalOf(parseInputNumerical<Math::Vector3<int>>(element));
      break;
    case 10:
      numericalOf(parseInputNumerical<Math::Vector4<int>>(element));
      break;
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
      // Leaves before the graph is touched, so an input of unknown or missing type adds no uid to
      // any output.
      return nullptr;
  }
  desc->type = type;
  getStringAttribute(desc->identifier, element, "identifier");
  // A leading '$' in the identifier is what marks a system input; the empty check keeps the index
  // valid.
  desc->isSystem = !desc->identifier.empty() && desc->identifier[0] == '$';
  desc->uid = checkedCast<uint32_t>(element->Attribute("uid"));
  getStringAttribute(desc->userTag, element, "usertag");

  for (uint32_t uid : readUidList(element->Attribute("alteroutputs"))) {
    uint64_t pos = graph.findOutput(uid);
    // findOutput signals a missing uid with the size of its index, which equals outputs.size()
    // once the outputs are committed. Unknown uids are dropped, and known ones are recorded on
    // both sides: the output in the input's list, the input in the output's.
    if (pos < graph.outputs.size()) {
      desc->alterOutputs.push_back(uid);
      graph.outputs[pos].alteringInputUids.push_back(desc->uid);
    }
  }
  std::sort(desc->alterOutputs.begin(), desc->alterOutputs.end());

  if (const XMLElement* gui = element->FirstChildElement("inputgui")) {
    getStringAttribute(desc->label, gui, "label");
    std::string_view showAs = attr(gui, "showas");
    // Without a showas attribute, image inputs appear as pins and all others do not.
    desc->showAsPin = showAs.empty() ? image != nullptr : showAs == "pin";
    getStringAttribute(desc->visibleIf, gui, "visibleif");
    parseChannels(desc->channels, desc->channelUses, desc->channelUseStrs, gui);
    desc->widget = InputWidget(lookupWord(kWidgetNames, 9, attr(gui, "widget"), 0));
    // Only colours of three or four floats carry spot colour data, and it sits on the input
    // element itself, not in the GUI part.
    if (desc->widget == InputWidget_Color && (type == 2 || type == 3) && numerical != nullptr)
      numerical->spotColorInfo = String(attr(element, "spotcolorinfo"));
    if (image != nullptr) {
      if (const XMLElement* guiImage = gui->FirstChildElement("guiimage")) {
        image->isColor = attrIs(guiImage, "colortype", "color");
        if (const char* def = element->Attribute("default")) {
          // isColor must already be set, as it decides how the default is read. A colour takes
          // four components from the text; a grey "0.5" becomes 0.5, 0.5, 0.5 with a fourth
          // component of 1.
          if (image->isColor) {
            image->defaultColor = checkedCast<Math::Vector4<float>>(def);
          } else {
            float v = checkedCast<float>(def);
            image->defaultColor = Math::Vector4<float>{{v, v, v, 1.0f}};
          }
        }
        image->isFloat = attrIs(guiImage, "format", "float");
        // Channels given on the inputgui element win; those on guiimage are a fallback.
        if (image->channelUses.empty())
          parseChannels(image->channels, image->channelUses, image->channelUseStrs, guiImage);
      }
    }
    getStringAttribute(desc->group, gui, "group");
    getStringAttribute(desc->description, gui, "description");
  } else {
    // With no GUI part the identifier stands in for the label, so the input still has something to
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
    uint64_t pos = graph.findInput(value.uid);
    if (pos < graph.inputs.size()) {
      value.type = graph.inputs[pos]->type;
      value.identifier = graph.inputs[pos]->identifier;
    } else {
      // A preset may name an input this graph does not have. The value is kept, marked with type
      // 0xFFFF and without an identifier.
      value.type = 0xFFFF;
    }
    // Image inputs (type 5) store their value in the filepath attribute; all others, the 0xFFFF
    // ones included, use value.
    getStringAttribute(value.value, in, value.type == 5 ? "filepath" : "value");
    preset.inputValues.push_back(std::move(value));
  }
}

void parsePresets(Vector<Preset>& presets, const XMLElement* element, const GraphDesc& graph) {
  // Counts first so that reserve allocates once, and the presets already parsed are not moved
  // while new ones are appended.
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

}  // namespace DovavavadAir::Details
