#include "tolmare/account_api.h"

#include "operation_names.h"
#include "store.h"

namespace qvsync {

AccountApi::AccountApi(std::shared_ptr<Api> api) : api_(std::move(api)) {}

Result<UserObject> AccountApi::getUser(bool withProfile) {
  std::string account = api_->getAccount();
  auto store = detail::Store::open();
  if (!store) return store.error();
  if (auto fault = store.value().consumeFault(detail::op::kGetUser); !fault) return fault.error();
  if (account.empty()) return make_error_code(SyncError::not_authenticated);

  detail::Statement st(store.value().db(),
                       "SELECT id, auth_id, userspace_id, email, firstname, lastname, nickname, picture "
                       "FROM users WHERE email = ?");
  st.bind(1, account);
  int rc = st.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return detail::storeError();
  UserObject user;
  user.id = st.text(0);
  user.authId = st.text(1);
  user.userspaceId = st.text(2);
  user.email = st.text(3);
  if (withProfile) user.profile = UserProfile{st.text(4), st.text(5), st.text(6), st.text(7)};
  return user;
}

}  // namespace qvsync
