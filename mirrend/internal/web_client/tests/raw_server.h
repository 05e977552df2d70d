#pragma once
// A bare TCP server on 127.0.0.1 for the transport faults an HTTP server
// library would not commit on purpose: connections dropped in the middle of
// a body, answers that never come. Each connection runs `handler` on its own
// thread with the connection's number (from 0) and its socket.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirr::web_client::testing {

class RawServer {
 public:
  using Handler = std::function<void(int index, int fd)>;

  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path = "/") const;

  int Accepted() const;
  // Waits until at least `count` connections were accepted.
  bool WaitForAccepted(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // True once the server is being destroyed: a handler that holds a
  // connection open waits on this.
  bool WaitForStop(std::chrono::milliseconds timeout) const;

 private:
  void AcceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int accepted_ = 0;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

struct RawRequest {
  std::string head;  // request line and headers, up to the empty line
  std::string body;
  bool complete = false;  // the whole announced body arrived
};

// Reads one request: the head, then up to `max_body` bytes of the body that
// Content-Length announces. Answers "100 Continue" when the client asks for
// it. Stops early when the peer closes.
RawRequest ReadRequest(int fd, size_t max_body = static_cast<size_t>(-1));

// The value of a header of `head` (name without regard to case), or "".
std::string HeadValue(const std::string& head, const std::string& name);

void WriteAll(int fd, const std::string& bytes);

// Makes the connection end with a reset instead of an orderly close when its
// handler returns, as a crashed peer's would.
void Reset(int fd);

// The Sec-WebSocket-Accept answer to a handshake's Sec-WebSocket-Key.
std::string WebSocketAccept(const std::string& key);

// A port on 127.0.0.1 where nothing listens.
int UnusedPort();

}  // namespace mirr::web_client::testing
