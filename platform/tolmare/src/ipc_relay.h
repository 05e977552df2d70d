#pragma once
// The message service in a forked child, through a relay process.
//
// gRPC cannot be used in a child of fork() once the parent has used it: the
// parent's gRPC threads are missing there, and its connections and polling
// state are shared with the parent (gRPC's own fork support cannot be
// trusted with a parent whose other threads are busy in gRPC). A child that
// uses the message service therefore starts a relay: a new program
// (`tolmare-ipc-relay`, beside the library) that does the gRPC work in its
// own process and answers over a socket pair. The child never touches the
// gRPC state it inherited.
//
// The relay serves one client. It ends when the client's end of the socket
// closes (the client ended, or dropped its service); a relay that ends
// early is started again by the next call, its subscriptions gone.

#include "tolmare/api.h"
#include "tolmare/ipc_api.h"
#include "tolmare/result.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvsync::detail {

// One frame between the library and its relay: a kind, the id of the
// request it belongs to, and texts. On the wire: the length of the rest
// (u32), the kind (u8), the id (u64), then for each text its length (u32)
// and its bytes; integers little-endian.
struct RelayFrame {
  uint8_t kind = 0;
  uint64_t id = 0;
  std::vector<std::string> texts;
};

enum RelayKind : uint8_t {
  kRelaySubscribe = 1,
  kRelayPublish,
  kRelayHasMessages,
  kRelayTryGetMessage,
  kRelayUnsubscribe,
  kRelayCancel,  // ends the waiting request `id`; no reply
  kRelayReply = 100,
};

// The whole frame, or false (the other end is gone).
bool writeRelayFrame(int fd, const RelayFrame& frame);
// The next frame; nothing at the end of input, on a read error, or for a
// malformed or oversized frame.
std::optional<RelayFrame> readRelayFrame(int fd);

// Serves requests read from `fd` until it closes; the relay's main. A
// request is answered in a thread of its own, so that a long publish does
// not hold up a poll.
int serveIpcRelay(int fd);

// The library's side: one relay for one service.
class RelayClient {
 public:
  explicit RelayClient(std::shared_ptr<Api> api);
  ~RelayClient();  // closes the socket: the relay ends

  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Sends a request of `kind` with `texts` after the session and waits for
  // its reply, asking `interrupted` meanwhile. The payload of the reply, or
  // its error.
  Result<std::vector<std::string>> call(RelayKind kind, std::vector<std::string> texts, const Interrupted& interrupted);

 private:
  struct Connection;
  Result<std::shared_ptr<Connection>> connection();

  std::shared_ptr<Api> api_;
  std::mutex mu_;
  std::shared_ptr<Connection> current_;
  std::vector<std::shared_ptr<Connection>> ended_;  // their readers are joined by the destructor
};

// Counts forks into children since the message service was first used: 0
// in that process, one more in each child. A service notes it when made.
uint64_t processGeneration();

// The relay program, found from the library's folder: beside it, in the
// install layout, or (build tree only) where the build put it.
std::string ipcRelayPath();

}  // namespace qvsync::detail
