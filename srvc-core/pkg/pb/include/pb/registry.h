#pragma once
// Registration of the generated schema code.
//
// Every generated file registers itself in protobuf's generated pool when the
// program starts, as long as its object file is linked; the schema library is
// linked whole for that reason. CheckRegistered() proves it at start.

#include <string>
#include <vector>

namespace qv::schema {

// Names of every schema file compiled into the library ("core/objects.proto",
// "mirrend/system.proto", ...), in alphabetical order per package.
const std::vector<std::string>& SchemaFileNames();

// The names of the files that the generated pool does not know; empty when
// every schema file is registered.
std::vector<std::string> MissingFiles();

// Aborts the process with a message on standard error when a schema file is
// missing from the generated pool. Call first thing in main().
void CheckRegistered();

}  // namespace qv::schema
