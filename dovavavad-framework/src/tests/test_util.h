#pragma once

#include <memory>
#include <string>

#include "package_desc.h"

namespace dvvtest {

inline std::string str(const DovavavadAir::String& s) { return std::string(s.begin(), s.end()); }

// A description from a bare assembly and the given XML.
inline std::unique_ptr<DovavavadAir::PackageDesc> fromXml(const std::string& xml,
                                                          DovavavadAir::OutputOptions options = {0, 0}) {
  static const char kAsm[] = "DVVASM\x01\x00";
  return std::make_unique<DovavavadAir::PackageDesc>(kAsm, 8, xml.c_str(), options);
}

// A document with the given "graph" elements.
inline std::string withGraphs(const std::string& graphs) {
  return "<dvvdescription asmuid=\"7\"><graphs>" + graphs + "</graphs></dvvdescription>";
}

// A document with one graph holding one image output (uid 1) and the given
// extra content.
inline std::string oneGraph(const std::string& content, const std::string& graphAttrs = "") {
  return withGraphs("<graph " + graphAttrs + "><outputs><output uid=\"1\" identifier=\"basecolor\"/>" +
                    "<output uid=\"2\" identifier=\"rough\" type=\"0\"/></outputs>" + content + "</graph>");
}

}  // namespace dvvtest
