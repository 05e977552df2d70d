#pragma once
// What the benchmark clients of a daemon share: a loopback channel without
// proxies, and the session metadata a desktop client sends.

#include "mirrend/account.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <iostream>
#include <memory>
#include <string>

namespace bench {

// A channel to "host:port" or "http://host:port".
inline std::shared_ptr<grpc::Channel> Dial(std::string address) {
  if (address.rfind("http://", 0) == 0) address = address.substr(7);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

struct Session {
  std::string http, grpc, account;
  void Add(grpc::ClientContext& ctx) const {
    ctx.AddMetadata("qv-session-client", "bench");
    ctx.AddMetadata("qv-session-api", http);
    ctx.AddMetadata("qv-session-grpc-api", grpc);
    ctx.AddMetadata("qv-session-account", account);
  }
};

// Hands `token` to the daemon for the session; false (and why, on standard
// error) when it refuses.
inline bool HandOverToken(const std::shared_ptr<grpc::Channel>& daemon, const Session& session,
                          const std::string& token) {
  auto account = mirrend::AccountService::NewStub(daemon);
  grpc::ClientContext ctx;
  session.Add(ctx);
  mirrend::SetAuthTokenRequest req;
  req.set_token(token);
  mirrend::SetAuthTokenResponse resp;
  if (auto st = account->SetAuthToken(&ctx, req, &resp); !st.ok()) {
    std::cerr << "SetAuthToken: " << st.error_message() << "\n";
    return false;
  }
  return true;
}

}  // namespace bench
