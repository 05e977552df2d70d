/*
 * Runs a loopback listener with one accept thread and one thread per connection, which calls the
 * handler and then closes the socket. The mutex guards the connection count, the descriptor list
 * and the stop flag, and the condition variable reports changes of the count and the flag.
 * Destruction shuts the sockets down to wake blocked calls and then joins the threads. The free
 * functions do the socket and protocol work that handlers and tests need.
 */
#include "raw_server.h"

#include "srvc/base/base64.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace mirr::web_client::testing {

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // Port 0 let the kernel choose a free port; the chosen one is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  {
    // AcceptLoop checks the flag under the same lock, so a late connection is either in fds_ and
    // shut down here, or seen as late and closed there.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) {
      // Only shut down, since the connection's own thread closes it; -1 marks one already closed,
      // whose number may since belong to another socket.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The accept thread goes first because it alone appends to threads_. The lock is free by now, as
  // each connection thread needs it to finish.
  accept_thread_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

void RawServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The index is also the position in fds_, since both grow together under the lock.
    int index = accepted_++;
    fds_.push_back(fd);
    threads_.emplace_back([this, index, fd] {
      handler_(index, fd);
      // Closing and marking happen under one lock, so the destructor cannot shut down a reused
      // descriptor. The handler itself runs unlocked and may call Accepted or WaitForStop.
      std::lock_guard inner(mu_);
      ::close(fd);  // with a zero linger (Reset) this sends a reset
      fds_[static_cast<size_t>(index)] = -1;
    });
    cv_.notify_all();
  }
}

std::string RawServer::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

int RawServer::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool RawServer::WaitForAccepted(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

bool RawServer::WaitForStop(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stopping_; });
}

std::string HeadValue(const std::string& head, const std::string& name) {
  std::string lower_head = head;
  // The leading line break ties the name to the start of a line, so "Content-Length" does not
  // match inside "X-Content-Length".
  std::string key = "\r\n" + name + ":";
  for (auto* s : {&lower_head, &key}) {
    std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
  }
  size_t at = lower_head.find(key);
  if (at == std::string::npos) return {};
  size_t b = at + key.size();
  size_t e = head.find("\r\n", b);
  // The value is cut from the unlowered head and so keeps its case.
  std::string v = head.substr(b, e - b);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

RawRequest ReadRequest(int fd, size_t max_body) {
  RawRequest r;
  std::string buf;
  char chunk[16384];
  size_t end = std::string::npos;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return r;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // The head keeps the line break of its last header, which HeadValue looks for as the end of a
  // value. For "GET / HTTP/1.1", "Host: a" and the empty line, end is 23, the head has 25 bytes
  // and the body starts at 27.
  r.head = buf.substr(0, end + 2);
  r.body = buf.substr(end + 4);
  std::string length = HeadValue(r.head, "Content-Length");
  size_t want = length.empty() ? 0 : std::stoull(length);
  if (HeadValue(r.head, "Expect") == "100-continue") WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  size_t limit = std::min(want, max_body);
  while (r.body.size() < limit) {
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limit - r.body.size()), 0);
    if (n <= 0) return r;
    r.body.append(chunk, static_cast<size_t>(n));
  }
  if (r.body.size() > limit) r.body.resize(limit);
  // With 10 bytes announced and max_body 4, the body holds 4 bytes and complete stays false; with
  // no Content-Length, an empty body is complete.
  r.complete = r.body.size() == want;
  return r;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Reset(int fd) {
  // Linger on with a time of zero makes the later close drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string WebSocketAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  // RFC 6455 wants the raw 20 digest bytes in Base64, not their hex form.
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return srvc::base::Base64Encode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket was bound but never listened, and is closed again, so a connection to this port is
  // refused.
  return ntohs(addr.sin_port);
}

}  // namespace mirr::web_client::testing
