/*
 * Drives HttpClient against RawServer peers that reset, stay silent or answer with fixed bytes,
 * and checks what reaches the caller: a reply, or an error and its text. Where a call has to
 * block, Do runs on a second thread, so that the test thread can move a ManualClock or cancel a
 * context meanwhile. The count of accepted connections shows how many attempts were made. Retry
 * waits are cut to 1 ms where only the number of attempts matters.
 */
#include "mirr/web_client/http_client.h"

#include "fixture.h"
#include "raw_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>

using namespace std::chrono_literals;

namespace mirr::web_client {
namespace {

using testing::RawServer;

TEST(HttpClientTest, ARefusedPortIsTriedThreeTimesWithGrowingWaits) {
  srvc::base::ManualClock clock;
  HttpClient client(HttpClientOptions{.clock = &clock});
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/x?sig=secret";
  auto done = std::async(std::launch::async, [&] { return client.Do(nullptr, Request{"GET", url}); });
  // Two waits between three attempts: 100 ms, then 200 ms.
  ASSERT_TRUE(clock.WaitForSleeps(1));
  const auto before = clock.Now();
  // One millisecond short of the first wait the client must still be asleep; the next millisecond
  // wakes it, which pins the wait to 100 ms.
  clock.Advance(99ms);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1ms);
  // The second attempt runs on the other thread, so the clock may move on only once its following
  // wait has begun.
  ASSERT_TRUE(clock.WaitForSleeps(2));
  clock.Advance(199ms);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1ms);
  // The call ends without another Advance, so no wait follows the third attempt.
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(srvc::base::kNetwork));
  EXPECT_EQ(clock.Now() - before, 300ms);
  const std::string text = r.error().Text();
  EXPECT_NE(text.find("giving up after 3 attempt(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("Couldn't connect"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << "the query may be a credential: " << text;
}

TEST(HttpClientTest, AResetConnectionIsRetriedAndAStatusIsNot) {
  RawServer server([](int index, int fd) {
    auto req = testing::ReadRequest(fd);
    // Connections 0 and 1 are reset and connection 2 answers, so the reply arrives on the third
    // attempt.
    if (index < 2) {
      testing::Reset(fd);
      return;
    }
    testing::WriteAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  HttpClient client(HttpClientOptions{.retry_wait_min = 1ms, .retry_wait_max = 1ms});
  auto r = client.Do(nullptr, Request{"GET", server.Url("/")});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Do returns a 503 as an ok result: judging the status is left to the caller.
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(server.Accepted(), 3);

  // Three resets in a row: three attempts, then the failure.
  RawServer always_reset([](int, int fd) {
    testing::ReadRequest(fd);
    testing::Reset(fd);
  });
  auto failed = client.Do(nullptr, Request{"GET", always_reset.Url("/")});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(srvc::base::kNetwork));
  EXPECT_EQ(always_reset.Accepted(), 3);
}

// A reply tells whether an attempt before it broke off after sending the
// request: the server may have acted on that one.
TEST(HttpClientTest, AReplyAfterARetrySaysWhetherAnEarlierAttemptSentTheRequest) {
  struct Case {
    const char* name;
    int resets;  // connections reset once the request was read
    // Expected earlier_attempt_sent of the reply that finally arrives.
    bool sent_before;
  };
  const Case cases[] = {{"first attempt answered", 0, false},
                        {"answered after a reset", 1, true},
                        {"answered after two resets", 2, true}};
  HttpClient client(HttpClientOptions{.retry_wait_min = 1ms, .retry_wait_max = 1ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts counting at 0 again. With resets = 2, connections 0 and 1
    // are reset after their request was read and connection 2 answers 404, so the flag is true and
    // 3 connections were accepted.
    RawServer server([&](int index, int fd) {
      testing::ReadRequest(fd);
      if (index < c.resets) {
        testing::Reset(fd);
        return;
      }
      testing::WriteAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    // A 404 to a repeated DELETE may only mean that the first one took effect; the flag lets a
    // caller tell the two apart.
    auto r = client.Do(nullptr, Request{"DELETE", server.Url("/"), {}, Body::Bytes("x")});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->earlier_attempt_sent, c.sent_before);
    EXPECT_EQ(server.Accepted(), c.resets + 1);
  }
}

TEST(HttpClientTest, OnlyHttpAndHttpsUrlsAreOpened) {
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/web-client-scheme-" + std::to_string(::getpid());
  // The file really exists, so a client that opened file URLs would succeed here instead of
  // failing for another reason.
  testing::WriteFile(file, "local secret");
  HttpClient client;
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"file://" + file, "unsupported protocol scheme \"file\""},
      {"FILE://" + file, "unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"dict://127.0.0.1:1/x", "unsupported protocol scheme \"dict\""},
      {"127.0.0.1:80/x", "unsupported protocol scheme \"\""},
      {"", "unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) {
    auto r = client.Do(nullptr, Request{"GET", c.url});
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().Text(), c.error);
    // A refused scheme is a fault of the request and must not be classed as a network failure.
    EXPECT_FALSE(r.error().Is(srvc::base::kNetwork));
  }
  std::filesystem::remove(file);

  // A redirect cannot lead there either.
  RawServer redirect([&](int, int fd) {
    testing::ReadRequest(fd);
    testing::WriteAll(fd, "HTTP/1.1 302 Found\r\nLocation: file://" + file + "\r\nContent-Length: 0\r\n\r\n");
  });
  auto r = client.Do(nullptr, Request{"GET", redirect.Url("/")});
  ASSERT_FALSE(r.ok());
  // A single connection shows that the refused redirect was not retried.
  EXPECT_EQ(redirect.Accepted(), 1);
}

TEST(HttpClientTest, HeaderValuesThatWouldSplitTheHeaderAreRefused) {
  RawServer server([](int, int fd) { testing::ReadRequest(fd); });
  HttpClient client;
  // The last value is built with its length, 3, because construction from the bare literal would
  // stop at the NUL and leave just "a".
  for (const auto& bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto r = client.Do(nullptr, Request{"GET", server.Url("/"), {{"X-Value", bad}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "invalid value for header \"X-Value\"");
  }
  // The value is refused before a connection is opened.
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(HttpClientTest, AnAttemptEndsAfterThirtySecondsOnTheClientsClock) {
  srvc::base::ManualClock clock;
  RawServer silent([](int, int fd) {
    testing::ReadRequest(fd);
    char c;
    (void)::recv(fd, &c, 1, 0);  // until the client gives up
  });
  // Without retries the timeout is the result of the call; a retry would first sleep on the manual
  // clock, which nothing advances again.
  HttpClient client(HttpClientOptions{.max_retries = 0, .clock = &clock});
  auto done = std::async(std::launch::async, [&] { return client.Do(nullptr, Request{"GET", silent.Url("/")}); });
  // The attempt must be under way before the clock jumps, or the 30 seconds would pass before its
  // limit starts to count.
  ASSERT_TRUE(silent.WaitForAccepted(1));
  clock.Advance(30s);
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(srvc::base::kNetwork));
  EXPECT_EQ(r.error().Text(), "Timeout was reached: no reply within 30000 ms");
}

TEST(HttpClientTest, TheCallersContextEndsTheRequestAndItsRetries) {
  RawServer silent([](int, int fd) {
    testing::ReadRequest(fd);
    char c;
    (void)::recv(fd, &c, 1, 0);
  });
  HttpClient client;
  auto ctx = srvc::base::Context::WithCancel(srvc::base::Context::Background());
  auto done = std::async(std::launch::async, [&] { return client.Do(ctx, Request{"GET", silent.Url("/")}); });
  ASSERT_TRUE(silent.WaitForAccepted(1));
  ctx->Cancel();
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(srvc::base::kCanceled));
  // The default options are in use, so a cancelled call that was treated like a network failure
  // would show up as further connections.
  EXPECT_EQ(silent.Accepted(), 1);
}

}  // namespace
}  // namespace mirr::web_client
