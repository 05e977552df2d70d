// What a graph hands the linker: the compiled assembly of its package.
#pragma once

#include "memory.h"

namespace DovavavadAir {

class LinkData {
 public:
  virtual ~LinkData();
  // The assembly bytes, or null when this link data has none.
  virtual const String* getAssembly() const { return nullptr; }
};

class LinkDataAssembly : public LinkData {
 public:
  explicit LinkDataAssembly(String bytes) : assembly(std::move(bytes)) {}
  LinkDataAssembly(const void* data, size_t size) : assembly(static_cast<const char*>(data), size) {}
  const String* getAssembly() const override { return &assembly; }

  String assembly;
};

}  // namespace DovavavadAir
