/*
 * Keeps a handle's client name, endpoints, account and daemon address behind one mutex, and builds
 * a handle from the stored sign-in. Getters return copies made under the lock, so a caller's text
 * stays valid while another thread sets a new one. Each call covers one field only: two getters in
 * a row may see values from before and after a setter.
 */
#include "tolmare/api.h"

#include "operation_names.h"
#include "store.h"
#include "tolmare/daemon_launcher.h"

namespace qvsync {

// The address comes from the launcher, not the caller; setAddress can replace it later.
Api::Api(std::string clientName, std::string api, std::string grpcApi, std::string account)
    : clientName_(std::move(clientName)),
      api_(std::move(api)),
      grpcApi_(std::move(grpcApi)),
      account_(std::move(account)),
      address_(DaemonLauncher::getDaemonAddress()) {}

Api::~Api() = default;

std::string Api::getClientName() const {
  std::lock_guard lock(mu_);
  return clientName_;
}
std::string Api::getApi() const {
  std::lock_guard lock(mu_);
  return api_;
}
std::string Api::getGrpcApi() const {
  std::lock_guard lock(mu_);
  return grpcApi_;
}
std::string Api::getAccount() const {
  std::lock_guard lock(mu_);
  return account_;
}
std::string Api::getAddress() const {
  std::lock_guard lock(mu_);
  return address_;
}

// Taken by value, so a copy is made before the lock and only a move happens under it.
void Api::setClientName(std::string name) {
  std::lock_guard lock(mu_);
  clientName_ = std::move(name);
}
void Api::setApi(std::string url) {
  std::lock_guard lock(mu_);
  api_ = std::move(url);
}
void Api::setGrpcApi(std::string url) {
  std::lock_guard lock(mu_);
  grpcApi_ = std::move(url);
}
void Api::setAccount(std::string account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
}
void Api::setAddress(std::string address) {
  std::lock_guard lock(mu_);
  address_ = std::move(address);
}

Result<std::shared_ptr<Api>> Api::createFromAuthenticatedUser(const std::string& clientName) {
  struct SignIn {
    std::string email, api, grpcApi;
  };
  TOLMARE_ASSIGN_OR_RETURN(
      auto signIn, detail::runOperation(detail::op::kCreateFromAuthenticatedUser, detail::Access::read,
                                        [](detail::Transaction& tx) -> Result<SignIn> {
                                          detail::Statement st(
                                              tx.db(), "SELECT email, api, grpc_api FROM sign_in WHERE slot = 1");
                                          int rc = st.step();
                                          // Without a row in slot 1 nobody is signed in, which
                                          // callers can tell apart from a failed read.
                                          if (rc == SQLITE_DONE) return make_error_code(SyncError::not_authenticated);
                                          if (rc != SQLITE_ROW) return detail::storeError();
                                          return SignIn{st.text(0), st.text(1), st.text(2)};
                                        }));
  // Built after the store is released: the constructor asks the launcher,
  // which may read the store too.
  auto& s = signIn;
  // The stored email becomes the handle's account, the text AccountApi looks users up by.
  return std::make_shared<Api>(clientName, std::move(s.api), std::move(s.grpcApi), std::move(s.email));
}

}  // namespace qvsync
