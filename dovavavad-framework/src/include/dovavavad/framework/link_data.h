// What a graph hands the linker: the compiled assembly of its package.
#pragma once

#include "dovavavad/framework/memory.h"

namespace DovavavadAir {

namespace Details {
class LinkContext;
}

class LinkData {
 public:
  virtual ~LinkData();
  // Pushes this link data into the context's linker handle; true when the
  // linker took it.
  virtual bool push(Details::LinkContext& context) const = 0;
  // The assembly bytes, or null when this link data has none.
  virtual const String* getAssembly() const { return nullptr; }
};

class LinkDataAssembly : public LinkData {
 public:
  explicit LinkDataAssembly(String bytes) : assembly(std::move(bytes)) {}
  LinkDataAssembly(const void* data, size_t size) : assembly(static_cast<const char*>(data), size) {}
  // One push under the graph state's uid.
  bool push(Details::LinkContext& context) const override;
  const String* getAssembly() const override { return &assembly; }

  String assembly;
};

}  // namespace DovavavadAir
