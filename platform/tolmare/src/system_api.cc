#include "tolmare/system_api.h"

#include "operation_names.h"
#include "store.h"

namespace qvsync {

SystemApi::SystemApi(std::shared_ptr<Api> api) : api_(std::move(api)) {}

Result<std::string> SystemApi::getVersion() {
  return detail::runOperation(detail::op::kGetVersion, detail::Access::read,
                              [](detail::Transaction& tx) -> Result<std::string> {
    auto version = tx.store().setting(detail::kServerVersionSetting);
    if (!version) return version.error();
    if (!version.value()) return make_error_code(SyncError::server_unavailable);
    return *std::move(version).value();
  });
}

}  // namespace qvsync
