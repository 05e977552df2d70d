#pragma once
// AccountApi: the account of an Api handle.

#include "tolmare/api.h"
#include "tolmare/records.h"
#include "tolmare/result.h"

#include <memory>

namespace qvsync {

class AccountApi {
 public:
  explicit AccountApi(std::shared_ptr<Api> api);

  // The user of the handle's account. With `withProfile` the user's profile
  // is filled as well. Errors: SyncError::not_authenticated when the handle
  // has no account, SyncError::not_found when the account is unknown.
  Result<UserObject> getUser(bool withProfile);
  // The id of the handle's user; errors as getUser.
  Result<std::string> getUserId();

 private:
  std::shared_ptr<Api> api_;
};

}  // namespace qvsync
