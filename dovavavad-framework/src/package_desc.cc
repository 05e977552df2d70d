/*
 * Loads a package from an archive, or from a separate assembly and XML, and describes its graphs.
 * For an archive the linker library is run once, and its callbacks gather the XML, the assembly,
 * icons and other resources in a Collector. init then parses the XML into graphs and adapts the
 * image outputs to the caller's output options. The graphs keep sorted uid indexes, which must be
 * committed after their lists are filled and before anything is looked up.
 */
#include "dovavavad/framework/package_desc.h"

#include <algorithm>
#include <exception>

#include <dovavavad/dovavavad_linker.h>

#include "dovavavad/framework/desc_xml.h"

namespace DovavavadAir {

namespace {

// Names are found by position, so inserting one shifts all that follow. A list shorter than
// kChannelUseCount would still compile and leave null pointers at its end.
const char* const gChannelNames[kChannelUseCount] = {"diffuse",
                                                     "baseColor",
                                                     "opacity",
                                                     "emissive",
                                                     "emissiveIntensity",
                                                     "ambient",
                                                     "ambientOcclusion",
                                                     "mask",
                                                     "normal",
                                                     "bump",
                                                     "height",
                                                     "heightScale",
                                                     "heightLevel",
                                                     "displacement",
                                                     "specular",
                                                     "specularLevel",
                                                     "specularEdgeColor",
                                                     "specularColor",
                                                     "glossiness",
                                                     "roughness",
                                                     "anisotropyLevel",
                                                     "anisotropyAngle",
                                                     "transmissive",
                                                     "reflection",
                                                     "refraction",
                                                     "coatWeight",
                                                     "coatOpacity",
                                                     "coatColor",
                                                     "coatRoughness",
                                                     "coatIOR",
                                                     "coatSpecularLevel",
                                                     "coatNormal",
                                                     "environment",
                                                     "IOR",
                                                     "dispersion",
                                                     "translucency",
                                                     "absorptionColor",
                                                     "absorptionDistance",
                                                     "scattering",
                                                     "scatteringColor",
                                                     "scatteringDistance",
                                                     "scatteringDistanceScale",
                                                     "scatteringRedShift",
                                                     "scatteringRayleigh",
                                                     "scattering0",
                                                     "scattering1",
                                                     "scattering2",
                                                     "scattering3",
                                                     "any",
                                                     "metallic",
                                                     "sheenOpacity",
                                                     "sheenColor",
                                                     "sheenRoughness",
                                                     "panorama",
                                                     "physicalSize",
                                                     "UNKNOWN"};

const char* const gColorSpaceNames[7] = {"Linear",         "sRGB",          "Passthru", "SNorm",
                                         "NormalXYZRight", "NormalXYZLeft", "UNKNOWN"};

const char* const gGraphTypeNames[10] = {
    "material",          "decal_material", "atlas_material", "filter",      "mesh_based_generator",
    "texture_generator", "light",          "light_texture",  "UNSPECIFIED", "UNKNOWN"};

// What the linker callbacks gather while an archive is pushed.
struct Collector {
  String xml;
  String assembly;
  // Holds the files accepted by isIconName; all other extra files go to extraResources.
  Map<String16, Bytes> iconImages;
  Map<String16, Bytes> extraResources;
  // The callbacks run inside a C library; an exception (allocation failure)
  // is carried across it and raised again once the push returned.
  std::exception_ptr failure;
};

// p starts as null, so a handle whose user data was not set yields no collector instead of a wild
// pointer.
Collector* collectorOf(DovavavadLinkerHandle_* handle) {
  void* p = nullptr;
  dovavavadLinkerHandleGetUserData(handle, &p);
  return static_cast<Collector*>(p);
}

// Runs f on the handle's collector without letting an exception escape into the C library. The
// first failure is kept and turns all later callbacks into no-ops, so the constructor raises the
// original cause.
template <class F>
void guarded(DovavavadLinkerHandle_* handle, F&& f) {
  Collector* c = collectorOf(handle);
  if (c == nullptr || c->failure) return;
  try {
    f(*c);
  } catch (...) {
    c->failure = std::current_exception();
  }
}

// The text is copied because the collector outlives the call. If the callback runs more than once,
// the last XML replaces the earlier one.
void linkerCallbackArchiveXml(DovavavadLinkerHandle_* handle, uint32_t, const char* xml) {
  guarded(handle, [&](Collector& c) { c.xml = xml != nullptr ? xml : ""; });
}

void linkerCallbackArchiveAsm(DovavavadLinkerHandle_* handle, uint32_t, const uint8_t* data, size_t size) {
  guarded(handle,
          [&](Collector& c) { c.assembly = size != 0 ? String(reinterpret_cast<const char*>(data), size) : String(); });
}

// Accepts a name at the top level of the archive that ends in ".png" with at least one character
// before it. "thumb.png" passes; "maps/thumb.png", ".png" and "thumb.PNG" do not.
bool isIconName(const String16& name) {
  static constexpr std::u16string_view kPng = u".png";
  return name.find(u'/') == String16::npos && name.size() > kPng.size() &&
         std::u16string_view(name).substr(name.size() - kPng.size()) == kPng;
}

void linkerCallbackArchiveExtra(DovavavadLinkerHandle_* handle, const char16_t* name, const uint8_t* data,
                                size_t size) {
  guarded(handle, [&](Collector& c) {
    String16 key(name != nullptr ? name : u"");
    Bytes bytes(data, data + size);
    auto& map = isIconName(key) ? c.iconImages : c.extraResources;
    // A name that occurs twice keeps the bytes delivered last.
    map[std::move(key)] = std::move(bytes);
  });
}

// Releases the linker objects on every way out of the constructor.
struct LinkerSession {
  DovavavadLinkerContext_* context = nullptr;
  DovavavadLinkerHandle_* handle = nullptr;
  // The handle was created from the context, so it is released first. A pointer that is still null
  // was never initialized and is skipped.
  ~LinkerSession() {
    if (handle != nullptr) dovavavadLinkerHandleRelease(handle);
    if (context != nullptr) dovavavadLinkerContextRelease(context);
  }
};

// allocate_shared puts the object and its reference counts in one block obtained through the
// framework's allocator, which std::make_shared would bypass.
std::shared_ptr<LinkDataAssembly> makeAssembly(String bytes) {
  return std::allocate_shared<LinkDataAssembly>(aligned_allocator<LinkDataAssembly>(), std::move(bytes));
}

}  // namespace

const char* const* getChannelNames() { return gChannelNames; }
const char* const* getColorSpaceNames() { return gColorSpaceNames; }
const char* const* getGraphTypeNames() { return gGraphTypeNames; }

// Picks the colour space by usage. For colour-like uses and for height and displacement the flag
// selects between two: height is Passthru with it and SNorm without. Normal maps ignore the flag,
// and every other use is Passthru.
ColorSpace getDefaultColorSpace(ChannelUse use, bool flag) {
  switch (use) {
    case ChannelUse_diffuse:
    case ChannelUse_baseColor:
    case ChannelUse_emissive:
    case ChannelUse_specular:
    case ChannelUse_transmissive:
    case ChannelUse_coatColor:
      return flag ? ColorSpace_Linear : ColorSpace_sRGB;
    case ChannelUse_height:
    case ChannelUse_displacement:
      return flag ? ColorSpace_Passthru : ColorSpace_SNorm;
    case ChannelUse_normal:
    case ChannelUse_coatNormal:
      return ColorSpace_NormalXYZLeft;
    default:
      return ColorSpace_Passthru;
  }
}

LinkData::~LinkData() = default;

// A list may be empty; UNKNOWN then stands for the missing use, so callers need no check of their
// own.
ChannelUse firstChannelUse(const Vector<ChannelUse>& channelUses) {
  return channelUses.empty() ? ChannelUse_UNKNOWN : channelUses.front();
}
String firstChannelUseStr(const Vector<String>& channelUseStrs) {
  return channelUseStrs.empty() ? String("UNKNOWN") : channelUseStrs.front();
}

ChannelUse OutputDesc::defaultChannelUse() const { return firstChannelUse(channelUses); }
String OutputDesc::defaultChannelUseStr() const { return firstChannelUseStr(channelUseStrs); }

// ---- GraphDesc ----

GraphDesc::GraphDesc() = default;

// Deep copy: the inputs are owned through base pointers and have to be cloned one by one. The uid
// indexes can be copied as they are because they store positions, not pointers.
GraphDesc::GraphDesc(const GraphDesc& other)
    : pkgUrl(other.pkgUrl),
      label(other.label),
      description(other.description),
      category(other.category),
      keywords(other.keywords),
      author(other.author),
      authorUrl(other.authorUrl),
      userTag(other.userTag),
      graphType(other.graphType),
      graphTypeStr(other.graphTypeStr),
      xmp(other.xmp),
      outputs(other.outputs),
      presets(other.presets),
      icon(other.icon),
      parent(other.parent),
      outputUidIndex(other.outputUidIndex),
      inputUidIndex(other.inputUidIndex) {
  std::copy(std::begin(other.physicalSize), std::end(other.physicalSize), physicalSize);
  inputs.reserve(other.inputs.size());
  // Cloning in the same order keeps the positions in inputUidIndex valid.
  for (const auto& in : other.inputs) inputs.push_back(in->clone());
}

GraphDesc::GraphDesc(GraphDesc&& other) noexcept = default;
GraphDesc& GraphDesc::operator=(GraphDesc&& other) noexcept = default;

GraphDesc& GraphDesc::operator=(const GraphDesc& other) {
  if (this == &other) return *this;
  // The copy is complete before this object is touched, so an exception while copying leaves it
  // unchanged.
  GraphDesc copy(other);
  clearInputs();
  *this = std::move(copy);
  return *this;
}

GraphDesc::~GraphDesc() = default;

void GraphDesc::clearInputs() { inputs.clear(); }

namespace {

// Sorts by uid and then by position, so that among duplicates the earliest item comes first. Uids
// 30, 10, 30 give (10, 1), (30, 0), (30, 2), and looking up 30 finds position 0.
template <class List, class UidOf>
void buildIndex(Vector<GraphDesc::UidIndexEntry>& index, const List& list, UidOf uidOf) {
  index.reserve(index.size() + list.size());
  // The position is the index's size before the insertion, so it matches the list only if the
  // index was empty at the start.
  for (const auto& item : list) index.push_back({uidOf(item), index.size()});
  std::sort(index.begin(), index.end(),
            [](const auto& a, const auto& b) { return a.uid != b.uid ? a.uid < b.uid : a.position < b.position; });
}

// Binary search for the first entry with this uid. A missing uid gives index.size(), which is past
// the end of the list the index was built from; callers test the result against the list's size.
uint64_t findIn(const Vector<GraphDesc::UidIndexEntry>& index, uint32_t uid) {
  auto it = std::lower_bound(index.begin(), index.end(), uid,
                             [](const GraphDesc::UidIndexEntry& e, uint32_t u) { return e.uid < u; });
  return it != index.end() && it->uid == uid ? it->position : index.size();
}

}  // namespace

// To be called once, when outputs is complete. Adding, removing or reordering outputs afterwards
// would leave stale positions.
void GraphDesc::commitOutputs() {
  buildIndex(outputUidIndex, outputs, [](const OutputDesc& o) { return o.uid; });
}

// Same contract as commitOutputs, for the inputs; parsing presets depends on it.
void GraphDesc::commitInputs() {
  buildIndex(inputUidIndex, inputs, [](const UniquePtr<InputDescBase>& i) { return i->uid; });
}

uint64_t GraphDesc::findOutput(uint32_t uid) const { return findIn(outputUidIndex, uid); }
uint64_t GraphDesc::findInput(uint32_t uid) const { return findIn(inputUidIndex, uid); }

// ---- PackageDesc ----

PackageDesc::PackageDesc() = default;

// Never reports a bad archive by exception: if the push fails or no XML arrives, the object is
// left without graphs. Only failures raised inside the callbacks are thrown.
PackageDesc::PackageDesc(const void* archive, size_t size, const OutputOptions& options) {
  Collector collector;
  {
    LinkerSession linker;
    dovavavadLinkerContextInit(&linker.context, 0x10003, 0);
    // The cast hides the callback's signature from the compiler, so each function must match by
    // hand the parameters the linker passes for that callback number.
    dovavavadLinkerContextSetCallback(linker.context, 2,
                                      reinterpret_cast<DovavavadLinkerCallback>(&linkerCallbackArchiveXml));
    dovavavadLinkerContextSetCallback(linker.context, 3,
                                      reinterpret_cast<DovavavadLinkerCallback>(&linkerCallbackArchiveAsm));
    dovavavadLinkerContextSetCallback(linker.context, 6,
                                      reinterpret_cast<DovavavadLinkerCallback>(&linkerCallbackArchiveExtra));
    dovavavadLinkerHandleInit(&linker.handle, linker.context);
    // Has to precede the push, since the callbacks run during it and find the collector only
    // through the handle.
    dovavavadLinkerHandleSetUserData(linker.handle, &collector);
    int pushed = dovavavadLinkerHandlePushAssemblyMemory(linker.handle, archive, size);
    // Checked before the collected data is used, as it may be incomplete. The linker session is
    // still released while the exception leaves the block.
    if (collector.failure) std::rethrow_exception(collector.failure);
    if (pushed == 0) assembly = makeAssembly(std::move(collector.assembly));
    dovavavadLinkerHandleGetLastDVVASMVersion(linker.handle, &dvvasmVersion);
  }
  // The resources are moved over only when there is XML to describe them. The assembly version has
  // been read by then either way.
  if (assembly == nullptr || collector.xml.empty()) return;
  iconImages = std::move(collector.iconImages);
  extraResources = std::move(collector.extraResources);
  xmlString = std::move(collector.xml);
  init(options);
}

PackageDesc::PackageDesc(const void* assemblyData, size_t size, const char* xml, const OutputOptions& options)
    : xmlString(xml != nullptr ? xml : "") {
  const char* bytes = static_cast<const char*>(assemblyData);
  assembly = makeAssembly(size != 0 ? String(bytes, size) : String());
  // The version is a little-endian 16-bit number at bytes 6 and 7: 0x02 followed by 0x01 reads as
  // 0x0102, or 258. The size check keeps both reads inside the data; for shorter data the version
  // is not read.
  if (size >= 8) {
    const auto* u = static_cast<const unsigned char*>(assemblyData);
    dvvasmVersion = uint32_t(u[6]) | (uint32_t(u[7]) << 8);
  }
  init(options);
}

// The same package under other output options. The graphs are parsed again from the XML instead of
// copied, so the options apply to the declared formats and not to ones already adapted for other.
// The assembly is shared, not duplicated.
PackageDesc::PackageDesc(const PackageDesc& other, const OutputOptions& options)
    : xmlString(other.xmlString),
      assembly(other.assembly),
      dvvasmVersion(other.dvvasmVersion),
      iconImages(other.iconImages),
      extraResources(other.extraResources) {
  init(options);
}

PackageDesc::~PackageDesc() = default;

const String* PackageDesc::getAssemblyData() const { return assembly != nullptr ? assembly->getAssembly() : nullptr; }

void PackageDesc::init(const OutputOptions& options) {
  if (!parseXml(xmlString.c_str())) {
    // Drops the graphs that were read before the parser gave up, so a package is described fully
    // or not at all.
    graphs.clear();
    return;
  }
  for (GraphDesc& graph : graphs) {
    for (OutputDesc& out : graph.outputs) {
      // Type 5 is the image type; the other outputs have no pixel format to adapt and are never
      // forced.
      if (out.type != 5) {
        out.forceFormat = false;
        continue;
      }
      // The declared values are remembered because the next steps overwrite them in place.
      const int32_t format = out.format;
      const uint32_t mipmaps = out.mipmaps;
      fixFormat(out.format, options.allowedFormats);
      // Option 0 keeps the declared mipmaps, 2 sets 1 and any other value sets 0.
      if (options.mipmapOption != 0) out.mipmaps = options.mipmapOption == 2 ? 1 : 0;
      // Set only when the result differs from the declaration. With an allowed format, declared
      // mipmaps of 0 and option 2, mipmaps becomes 1 and the output is forced although its format
      // stayed the same.
      out.forceFormat = out.format != format || out.mipmaps != mipmaps;
    }
  }
}

bool PackageDesc::getExtraResource(const String16& name, Bytes& bytes) const {
  static constexpr std::u16string_view kPrefix = u"dvvar://";
  std::u16string_view key(name);
  if (key.size() > kPrefix.size() && key.substr(0, kPrefix.size()) == kPrefix) key.remove_prefix(kPrefix.size());
  auto it = extraResources.find(String16(key));
  if (it == extraResources.end()) return false;
  if (&it->second != &bytes) bytes = it->second;
  return true;
}

bool PackageDesc::getExtraResource(const String& name, Bytes& bytes) const {
  return getExtraResource(Details::StringUtils::utf8ToUtf16(name), bytes);
}

// A null name is looked up as an empty one, since a string cannot be built from null.
bool PackageDesc::getExtraResource(const char* name, Bytes& bytes) const {
  return getExtraResource(String(name != nullptr ? name : ""), bytes);
}

}  // namespace DovavavadAir
