#pragma once
// Api: the handle every service of the library is built on.
//
// It carries who is calling (client name, account e-mail), where the backend
// is (REST and gRPC endpoints) and where the local daemon listens. Services
// keep a shared pointer to it, so changes through the setters are seen by
// every holder. All members are safe to use from several threads.

#include "tolmare/result.h"

#include <memory>
#include <mutex>
#include <string>

namespace qvsync {

class Api {
 public:
  // The daemon address starts as the one the DaemonLauncher knows (the
  // configured address, else the address of the daemon it last started).
  Api(std::string clientName, std::string api, std::string grpcApi, std::string account);
  virtual ~Api();

  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  std::string getClientName() const;
  std::string getApi() const;  // REST endpoint
  std::string getGrpcApi() const;
  std::string getAccount() const;
  std::string getAddress() const;  // daemon address

  void setClientName(std::string name);
  void setApi(std::string url);
  void setGrpcApi(std::string url);
  void setAccount(std::string account);
  void setAddress(std::string address);

  // A new handle for the user who is signed in on this machine, with the
  // endpoints that user signed in to. Fails with SyncError::not_authenticated
  // when nobody is signed in.
  static Result<std::shared_ptr<Api>> createFromAuthenticatedUser(const std::string& clientName);

 private:
  mutable std::mutex mu_;
  std::string clientName_;
  std::string api_;
  std::string grpcApi_;
  std::string account_;
  std::string address_;
};

}  // namespace qvsync
