#pragma once
// SystemApi: facts about the backend an Api handle talks to.

#include "tolmare/api.h"
#include "tolmare/result.h"

#include <memory>
#include <string>

namespace qvsync {

class SystemApi {
 public:
  explicit SystemApi(std::shared_ptr<Api> api);

  // The backend's version text. SyncError::server_unavailable when the
  // backend has not told it.
  Result<std::string> getVersion();
};

}  // namespace qvsync
