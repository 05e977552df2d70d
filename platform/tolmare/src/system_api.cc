/*
 * Answers the version query by reading one setting from the store inside a read operation.
 */
#include "tolmare/system_api.h"

#include "operation_names.h"
#include "store.h"

namespace qvsync {

SystemApi::SystemApi(std::shared_ptr<Api> /*api*/) {}

Result<std::string> SystemApi::getVersion() {
  return detail::runOperation(
      detail::op::kGetVersion, detail::Access::read, [](detail::Transaction& tx) -> Result<std::string> {
        TOLMARE_ASSIGN_OR_RETURN(auto version, tx.store().setting(detail::kServerVersionSetting));
        // A setting that is absent gives an error instead of an empty string.
        if (!version) return make_error_code(SyncError::server_unavailable);
        return *std::move(version);
      });
}

}  // namespace qvsync
