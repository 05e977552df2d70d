#include "server/client_path.h"

#include <string>

namespace mirr::server {

qv::Status CheckClientPath(std::string_view field, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return qv::Status::Ok();
  return qv::Error(grpc::StatusCode::INVALID_ARGUMENT,
                   "invalid " + std::string(field) + ": the path contains a NUL byte");
}

}  // namespace mirr::server
