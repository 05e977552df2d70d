#include "tolmare/system_api.h"

#include "operation_names.h"
#include "store.h"

namespace qvsync {

SystemApi::SystemApi(std::shared_ptr<Api> api) : api_(std::move(api)) {}

Result<std::string> SystemApi::getVersion() {
  auto store = detail::Store::open();
  if (!store) return store.error();
  if (auto fault = store.value().consumeFault(detail::op::kGetVersion); !fault) return fault.error();
  auto version = store.value().setting(detail::kServerVersionSetting);
  if (!version) return version.error();
  if (!version.value()) return make_error_code(SyncError::server_unavailable);
  return *std::move(version).value();
}

}  // namespace qvsync
