/*
 * Refuses a path holding a NUL byte, because C file calls would stop there and use a shorter path
 * than given.
 */
#include "mirr/server/client_path.h"

#include <string>

namespace mirr::server {

srvc::base::Status CheckClientPath(std::string_view field, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return srvc::base::Status::Ok();
  return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT,
                           "invalid " + std::string(field) + ": the path contains a NUL byte");
}

}  // namespace mirr::server
