#pragma once
// Registration of the generated schema code.
//
// Every generated file registers itself in protobuf's generated pool when the
// program starts, as long as its object file is linked; each schema library
// is linked whole for that reason, and registers the names of its files here
// (a SchemaFiles object in the library, made when the program starts).
// CheckRegistered() proves at start that the pool holds every one of them.

#include <initializer_list>
#include <string>
#include <vector>

namespace srvc::pb {

// Adds the names of one schema library's files to the program's list.
class SchemaFiles {
 public:
  SchemaFiles(std::initializer_list<const char*> names);
};

// Names of every schema file of the schema libraries linked into the program
// ("core/objects.proto", "mirrend/system.proto", ...), in alphabetical order.
const std::vector<std::string>& SchemaFileNames();

// The names of the files that the generated pool does not know; empty when
// every schema file is registered.
std::vector<std::string> MissingFiles();

// Aborts the process with a message on standard error when a schema file is
// missing from the generated pool. Call first thing in main().
void CheckRegistered();

}  // namespace srvc::pb
