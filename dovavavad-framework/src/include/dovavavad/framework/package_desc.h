// Descriptions of a material package and its graphs, read once from a
// package archive and read-only afterwards.
//
// Unusable content never raises: a package that cannot be read is a
// description without graphs, lookups report absence by their results.
// Allocation failures propagate.
#pragma once

#include <cstdint>
#include <memory>

#include "dovavavad/framework/desc_types.h"
#include "dovavavad/framework/input_desc.h"
#include "dovavavad/framework/link_data.h"
#include "dovavavad/framework/memory.h"

namespace DovavavadAir {

class PackageDesc;

// Which pixel formats and mipmap settings image outputs may keep.
struct OutputOptions {
  uint32_t allowedFormats = 0;  // bit i allows the format at position i of the format list
  uint32_t mipmapOption = 0;    // 0 keeps mipmaps; 2 sets them to 1; anything else to 0
};

class OutputDesc {
 public:
  String identifier;
  uint32_t uid = 0;
  int32_t type = 5;  // DovavavadIOType
  Vector<ChannelUse> channelUses;
  Vector<String> channelUseStrs;
  Vector<ChannelFullDesc> channels;
  int32_t format = 0;       // engine pixel format; -1 for non-image outputs
  uint32_t mipmaps = 0;     // 0 for non-image outputs
  int32_t dynamicSize = 0;  // 1: size relative to the graph's size
  int32_t widthLog2 = 0;
  int32_t heightLog2 = 0;
  String label;
  String group;
  String visibleIf;
  OutputTypeGui typeGui = OutputTypeGui_Image;
  String description;
  String xmp;
  String userTag;
  Vector<uint32_t> alteringInputUids;  // ascending
  bool forceFormat = false;            // the output options changed format or mipmaps

  // First channel use, or UNKNOWN when there are no channels.
  ChannelUse defaultChannelUse() const;
  String defaultChannelUseStr() const;
};

class Preset {
 public:
  struct InputValue {
    uint32_t uid = 0;
    String identifier;
    int32_t type = 0xFFFF;  // the input's type; 0xFFFF when the graph has no such input
    String value;
  };

  String pkgUrl;
  String label;
  String description;
  Vector<InputValue> inputValues;
};

class GraphDesc {
 public:
  struct UidIndexEntry {
    uint32_t uid;
    uint64_t position;
  };

  String pkgUrl;
  String label;
  String description;
  String category;
  String keywords;
  String author;
  String authorUrl;
  String userTag;
  GraphType graphType = GraphType_UNSPECIFIED;
  String graphTypeStr;
  String xmp;
  Vector<OutputDesc> outputs;
  Vector<UniquePtr<InputDescBase>> inputs;
  Vector<Preset> presets;
  float physicalSize[3] = {0, 0, 0};
  Bytes icon;
  PackageDesc* parent = nullptr;  // not owned
  Vector<UidIndexEntry> outputUidIndex;
  Vector<UidIndexEntry> inputUidIndex;

  GraphDesc();
  GraphDesc(const GraphDesc& other);
  GraphDesc(GraphDesc&& other) noexcept;
  GraphDesc& operator=(const GraphDesc& other);
  GraphDesc& operator=(GraphDesc&& other) noexcept;
  ~GraphDesc();

  // Destroys every input description; the input index is left as it is.
  void clearInputs();
  // Build the uid indexes once the outputs, respectively inputs, are
  // complete.
  void commitOutputs();
  void commitInputs();
  // Position in outputs/inputs of the entry with that uid (the lowest
  // position when uids repeat), or the index length when there is none.
  uint64_t findOutput(uint32_t uid) const;
  uint64_t findInput(uint32_t uid) const;
};

class PackageDesc {
 public:
  uint32_t asmUid = 0;
  Vector<GraphDesc> graphs;
  String xmlString;
  std::shared_ptr<LinkDataAssembly> assembly;
  uint64_t instancesCount = 0;
  String xmp;
  uint32_t dvvasmVersion = 0;
  Map<String16, Bytes> iconImages;
  Map<String16, Bytes> extraResources;

  // An empty description.
  PackageDesc();
  // Reads a package archive through the linker library.
  PackageDesc(const void* archive, size_t size, const OutputOptions& options);
  // A bare assembly and its description XML (zero-terminated, required).
  PackageDesc(const void* assemblyData, size_t size, const char* xml, const OutputOptions& options);
  // The same package under other output options, without reading the
  // archive again; shares the assembly.
  PackageDesc(const PackageDesc& other, const OutputOptions& options);
  PackageDesc(const PackageDesc&) = delete;
  PackageDesc& operator=(const PackageDesc&) = delete;
  virtual ~PackageDesc();

  const String& getXmlString() const { return xmlString; }
  // The assembly bytes, or null without an assembly.
  const String* getAssemblyData() const;

  // Copies the named extra file into bytes and gives true, or gives false
  // and leaves bytes alone. A leading "dvvar://" is ignored.
  bool getExtraResource(const String16& name, Bytes& bytes) const;
  bool getExtraResource(const String& name, Bytes& bytes) const;
  bool getExtraResource(const char* name, Bytes& bytes) const;

  // Parses xmlString into asmUid, graphs and xmp; false for unusable XML.
  bool parseXml(const char* text);
  // Replaces format by the best one the mask allows (see the format list).
  static void fixFormat(int32_t& format, uint32_t allowedFormats);

 private:
  void init(const OutputOptions& options);
};

}  // namespace DovavavadAir
