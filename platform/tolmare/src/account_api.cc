/*
 * Finds the user row that belongs to the handle's account by matching the account text against the
 * email column, in a read operation on the store. Both lookups copy the account out of the Api
 * first, so the handle's lock is already released when the store work starts. getUser reads the
 * row itself, while getUserId leaves the search to loadUser and passes its error on.
 */
#include "tolmare/account_api.h"

#include "operation_names.h"
#include "store.h"
#include "store_records.h"

namespace qvsync {

AccountApi::AccountApi(std::shared_ptr<Api> api) : api_(std::move(api)) {}

Result<UserObject> AccountApi::getUser(bool withProfile) {
  std::string account = api_->getAccount();
  return detail::runOperation(
      detail::op::kGetUser, detail::Access::read, [&](detail::Transaction& tx) -> Result<UserObject> {
        if (account.empty()) return make_error_code(SyncError::not_authenticated);
        detail::Statement st(tx.db(),
                             "SELECT id, auth_id, userspace_id, email, firstname, lastname, nickname, picture "
                             "FROM users WHERE email = ?");
        st.bind(1, account);
        int rc = st.step();
        // No row means the account has no user here; anything else but a row is a store failure.
        if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
        if (rc != SQLITE_ROW) return detail::storeError();
        UserObject user;
        user.id = st.text(0);
        user.authId = st.text(1);
        user.userspaceId = st.text(2);
        user.email = st.text(3);
        if (withProfile) user.profile = UserProfile{st.text(4), st.text(5), st.text(6), st.text(7)};
        return user;
      });
}

Result<std::string> AccountApi::getUserId() {
  std::string account = api_->getAccount();
  return detail::runOperation(detail::op::kGetUserId, detail::Access::read,
                              [&](detail::Transaction& tx) -> Result<std::string> {
                                TOLMARE_ASSIGN_OR_RETURN(auto user, detail::loadUser(tx, account));
                                return std::move(user).id;
                              });
}

}  // namespace qvsync
