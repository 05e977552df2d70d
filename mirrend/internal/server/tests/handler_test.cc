// The handler wrapper on a real gRPC server on loopback, with the log written
// to a file that the test reads back.

#include "logging/logging.h"
#include "mirrpb/frame.h"
#include "server/handler.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mirr::server {
namespace {

// GetVersion throws, SetOfflineMode fails with a status, GetOfflineMode
// succeeds; Shutdown is left to the base.
class TestSystem : public Framed<frame::UnimplementedSystemServiceServer> {
 public:
  grpc::Status GetVersion(grpc::ServerContext*, const ::mirrend::GetVersionRequest*,
                          ::mirrend::GetVersionResponse* resp) override {
    return Handle("/mirrend.SystemService/GetVersion", [&]() -> grpc::Status {
      resp->set_version("half-written");
      throw std::runtime_error("index out of range [3] with length 2");
    });
  }
  grpc::Status SetOfflineMode(grpc::ServerContext*, const ::mirrend::SetOfflineModeRequest*,
                              ::mirrend::SetOfflineModeResponse*) override {
    return Handle("/mirrend.SystemService/SetOfflineMode",
                  [&]() -> qv::Status { return qv::Error(grpc::StatusCode::NOT_FOUND, "no such session"); });
  }
  grpc::Status GetOfflineMode(grpc::ServerContext*, const ::mirrend::GetOfflineModeRequest*,
                              ::mirrend::GetOfflineModeResponse* resp) override {
    return Handle("/mirrend.SystemService/GetOfflineMode", [&] {
      resp->set_result(true);
      return grpc::Status::OK;
    });
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirrhandler-XXXXXX";
    dir_ = mkdtemp(tmpl);
    logging::Options opts;
    opts.log_dir = dir_;
    opts.console = false;
    ASSERT_TRUE(logging::Initialize(opts).ok());

    frame::Services services;
    services.system = std::make_shared<TestSystem>();
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    registered_ = frame::RegisterServices(builder, std::move(services));
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port_ > 0);
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    stub_ = mirrend::SystemService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Log lines written so far that contain `part`.
  std::vector<std::string> LogLines(const std::string& part) {
    std::ifstream in(dir_ + "/mirrend.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::string dir_;
  int port_ = 0;
  frame::Services registered_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<mirrend::SystemService::Stub> stub_;
};

TEST_F(HandlerTest, ThrownExceptionBecomesInternalWithOneErrorRecord) {
  int64_t before = LastActivityTime();
  grpc::ClientContext ctx;
  mirrend::GetVersionResponse resp;
  auto st = stub_->GetVersion(&ctx, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "panic in /mirrend.SystemService/GetVersion: index out of range [3] with length 2");
  EXPECT_EQ(resp.version(), "");
  EXPECT_GE(LastActivityTime(), before);
  EXPECT_GT(LastActivityTime(), 0);

  auto errors = LogLines(" ERR ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" ERR /mirrend.SystemService/GetVersion: panic: index out of range [3] with length 2 "),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find(" stack="), std::string::npos) << errors[0];
  EXPECT_EQ(LogLines(" DBG /mirrend.SystemService/GetVersion").size(), 1u);

  // The server goes on serving.
  grpc::ClientContext ctx2;
  mirrend::GetOfflineModeResponse ok;
  EXPECT_TRUE(stub_->GetOfflineMode(&ctx2, {}, &ok).ok());
  EXPECT_TRUE(ok.result());
}

TEST_F(HandlerTest, FailedCallIsLoggedOnceWithItsError) {
  grpc::ClientContext ctx;
  mirrend::SetOfflineModeResponse resp;
  auto st = stub_->SetOfflineMode(&ctx, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "no such session");
  auto errors = LogLines(" ERR ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" ERR /mirrend.SystemService/SetOfflineMode error=\"rpc error: code = NotFound desc = no such session\""),
            std::string::npos)
      << errors[0];
}

TEST_F(HandlerTest, SuccessLogsOnlyTheMethodAtDebugLevel) {
  grpc::ClientContext ctx;
  mirrend::GetOfflineModeResponse resp;
  ASSERT_TRUE(stub_->GetOfflineMode(&ctx, {}, &resp).ok());
  EXPECT_EQ(LogLines(" DBG /mirrend.SystemService/GetOfflineMode").size(), 1u);
  EXPECT_TRUE(LogLines(" ERR ").empty());
}

TEST_F(HandlerTest, MethodLeftToTheBaseIsLoggedLikeAnyFailedCall) {
  grpc::ClientContext ctx;
  mirrend::ShutdownResponse resp;
  auto st = stub_->Shutdown(&ctx, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method Shutdown not implemented");
  EXPECT_EQ(LogLines(" DBG /mirrend.SystemService/Shutdown").size(), 1u);
  EXPECT_EQ(LogLines(" ERR /mirrend.SystemService/Shutdown").size(), 1u);
}

}  // namespace
}  // namespace mirr::server
