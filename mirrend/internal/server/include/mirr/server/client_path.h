#pragma once
// The check every handler makes on a file-system path that a client sent,
// before the path reaches any system call.

#include "srvc/base/error.h"

#include <string_view>

namespace mirr::server {

// INVALID_ARGUMENT "invalid <field>: the path contains a NUL byte" when
// `path` holds a NUL anywhere: the system would see only the part before it
// and act on another file than the one named. Success otherwise; the path is
// not changed or resolved.
srvc::base::Status CheckClientPath(std::string_view field, std::string_view path);

}  // namespace mirr::server
