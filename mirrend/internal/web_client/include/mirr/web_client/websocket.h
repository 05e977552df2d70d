#pragma once
// Backend streams over WebSocket, for when gRPC cannot be used: the same
// routes as the REST gateway (mirr/web_client/rest.h), one JSON text frame per
// stream item.
//
// The handshake goes to the route's path under the session's REST base with
// the scheme rules of WebSocketBaseUrl; the request travels as the query
// parameter "request" (its plain JSON form, form-encoded), the token as the
// subprotocol "Sec-WebSocket-Protocol: Bearer, <token>", the client id as
// "Grpc-Metadata-Qv-Client-Id". Connections go straight to the backend,
// never through a proxy, and verify the certificate and host name against
// the roots of mirr/web_client/trust.h.
//
// Frames: {"result": <item in the proto3 JSON mapping>} for an item,
// {"error": {"code": <gRPC code>, "message": <text>}} for the end with a
// status (code 0: a clean end). Pings are answered with pongs and logged.
//
// Errors of this file are plain texts (not statuses), except a server's
// error frame (the gRPC status of its code and message), the caller's
// context ending (its own error), and a token that cannot be sent in a
// header (INVALID_ARGUMENT).

#include "mirr/session/session.h"
#include "srvc/base/channel.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core {
class SearchObjectsMessage;
class SearchStreamObjectsRequest;
}  // namespace core

namespace mirr::web_client {

// Frames buffered between a stream's reader and its consumer.
inline constexpr size_t kStreamQueueFrames = 5000;

// The base URL of streams from a session's REST base, first rule that fits:
// "ws://" and "wss://" bases unchanged; "https://" becomes "wss://"; a text
// shorter than 7 characters gets "wss://" in front; "http://" becomes
// "ws://"; anything else gets "wss://" in front.
std::string WebSocketBaseUrl(std::string_view api);

// `text` form-encoded as a query value (blank as "+", everything but
// letters, digits and "-._~" as %XX).
std::string QueryEscape(std::string_view text);

// One open stream. A reader task moves the server's text frames into a queue
// of kStreamQueueFrames (waiting while it is full); ending the stream (its
// destructor) closes the connection without a close handshake and waits for
// the reader.
class WSStream {
 public:
  struct Impl;
  explicit WSStream(std::unique_ptr<Impl> impl);
  ~WSStream();
  WSStream(const WSStream&) = delete;
  WSStream& operator=(const WSStream&) = delete;

  // The next text frame. Empty when the server ended the stream normally
  // (a close frame with code 1000); the context's error when it ended first;
  // "websocket error: ..." when reading failed, the server closed with any
  // other code, or the connection ended without a close frame (EOF, a reset,
  // an abnormal closure), since items may have been lost on the way.
  srvc::base::Result<std::optional<std::string>> Next(const srvc::base::ContextPtr& ctx);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the stream of `route_key` ("ObjectService.SearchStream"). Fails with
// "unknown route: <key>", "failed to marshal request: ...", "Token is
// expired" when the session has no token (nothing is dialled), or
// "websocket connection failed: ..." (network, TLS, a refused handshake,
// or anything the libraries under it throw), or INVALID_ARGUMENT for a
// token that cannot be sent (web_client::CheckToken). The handshake ends
// early when `ctx` ends.
srvc::base::Result<std::unique_ptr<WSStream>> OpenStream(const srvc::base::ContextPtr& ctx,
                                                         const session::Session& session, std::string_view route_key,
                                                         const google::protobuf::Message* request);

// Consumes a stream whose items are messages of `prototype`'s type: each
// decoded item goes to `callback` (whose error ends the stream at once).
// Frames that are not a JSON object, and results that do not decode, are
// logged and skipped. Ends with success at a clean end or an error frame of
// code 0, with the status of an error frame, with the context's error, or
// with "websocket error: ...".
using StreamCallback = std::function<srvc::base::Status(const google::protobuf::Message&)>;
srvc::base::Status ReadStream(const srvc::base::ContextPtr& ctx, WSStream& stream,
                              const google::protobuf::Message& prototype, const StreamCallback& callback);

// One text frame of a stream, as ReadStream reads it: nothing while the
// stream goes on (the item went to `callback`, or the frame was logged and
// skipped), else the status the stream ends with.
std::optional<srvc::base::Status> HandleStreamFrame(std::string_view text, const google::protobuf::Message& prototype,
                                                    const StreamCallback& callback);

// The object search over WebSocket: OpenStream of
// "ObjectService.SearchStream" (a failure as "failed to open WebSocket
// stream: <cause>"), then ReadStream of SearchObjectsMessage.
srvc::base::Status SearchObjectsWSStream(
    const srvc::base::ContextPtr& ctx, const session::Session& session, const core::SearchStreamObjectsRequest& request,
    const std::function<srvc::base::Status(const core::SearchObjectsMessage&)>& callback);

namespace internal {

// Test only: when set, called where a dial begins, inside its guard against
// exceptions (set it before streams open, clear it after).
std::function<void()>& DialFaultForTest();

}  // namespace internal

}  // namespace mirr::web_client
