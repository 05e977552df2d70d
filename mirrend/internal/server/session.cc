#include "mirr/server/session.h"

#include "mirr/errs/errs.h"

#include <string>
#include <string_view>

namespace mirr::server {
namespace {

// Headers that every gRPC client sends; they are not the caller's metadata.
bool IsTransportHeader(std::string_view key) {
  return key.empty() || key[0] == ':' || key.substr(0, 5) == "grpc-" || key == "user-agent" || key == "content-type" ||
         key == "te";
}

}  // namespace

srvc::base::Result<session::Session> GetSessionFromContext(const grpc::ServerContextBase& context) {
  const auto& md = context.client_metadata();
  bool any = false;
  for (const auto& [key, value] : md) {
    if (!IsTransportHeader(std::string_view(key.data(), key.size()))) {
      any = true;
      break;
    }
  }
  if (!any) return errs::InvalidInput(std::nullopt, "missing metadata");

  std::string values[4];
  const char* keys[4] = {kClientKey, kApiKey, kGrpcApiKey, kAccountKey};
  for (int i = 0; i < 4; ++i) {
    // multimap: the first value of a key is the first the client sent
    auto it = md.lower_bound(keys[i]);
    if (it == md.end() || it->first != keys[i]) {
      return srvc::base::Error(grpc::StatusCode::UNAUTHENTICATED,
                               std::string("missing required metadata: '") + keys[i] + "'");
    }
    values[i] = std::string(it->second.data(), it->second.size());
  }
  session::Session s;
  s.ClientName = values[0];
  s.API = values[1];
  s.GrpcAPI = values[2];
  s.Account = values[3];
  return s;
}

}  // namespace mirr::server
