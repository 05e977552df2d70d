// The backend's HTTP face besides storage and the controls: the REST gateway
// under "/grpc-api/v1", its WebSocket streams, and the account API under
// "/api/v1/account/".
#include "http_api.h"

#include "call.h"
#include "methods.h"
#include "srvc/pb/convert.h"
#include "srvc/pb/gateway.h"
#include "srvc/pb/json.h"
#include "srvc/pbconv/pbconv.h"
#include "srvc/records/records.h"
#include "standin/backend/backend.h"
#include "standin/backend/ids.h"
#include "status.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace standin::backend {

using grpc::Status;
using grpc::StatusCode;
using nlohmann::json;

// Several gRPC codes share one HTTP status, so the code can't be recovered from the reply:
// ALREADY_EXISTS and ABORTED both become 409. Codes without a case, such as INTERNAL and UNKNOWN,
// end up as 500.
int HttpStatusOf(StatusCode code) {
  switch (code) {
    case StatusCode::OK:
      return 200;
    case StatusCode::CANCELLED:
      return 499;
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::OUT_OF_RANGE:
      return 400;
    case StatusCode::DEADLINE_EXCEEDED:
      return 504;
    case StatusCode::NOT_FOUND:
      return 404;
    case StatusCode::ALREADY_EXISTS:
    case StatusCode::ABORTED:
      return 409;
    case StatusCode::PERMISSION_DENIED:
      return 403;
    case StatusCode::RESOURCE_EXHAUSTED:
      return 429;
    case StatusCode::UNIMPLEMENTED:
      return 501;
    case StatusCode::UNAVAILABLE:
      return 503;
    case StatusCode::UNAUTHENTICATED:
      return 401;
    default:
      return 500;
  }
}

HttpResponse StatusReply(const Status& status) {
  return HttpResponse::Message(HttpStatusOf(status.error_code()), status.error_message());
}

namespace {

// HTTP header names don't depend on case. The casts to unsigned char matter because std::tolower
// is undefined for negative char values.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Removes every header of that name, however it is capitalised, before adding the new one, so the
// reply carries it just once.
void SetHeader(HttpResponse* res, const std::string& name, const std::string& value) {
  auto& h = res->headers;
  h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& p) { return SameName(p.first, name); }), h.end());
  h.emplace_back(name, value);
}

// A planned page (an HTTP status of its own) replaces the answer, headers
// included.
void ApplyPage(HttpResponse* res, const Fault& fault) {
  // A status of 0 means that no page is planned, and the reply stays as it is.
  if (fault.http_status == 0) return;
  res->status = fault.http_status;
  res->body = fault.http_body;
  res->headers.clear();
  if (!fault.http_content_type.empty()) res->With("Content-Type", fault.http_content_type);
}

// The parts of a planned fault that act on the reply as sent: extra headers
// (they win over the ones already set), a stall and an abrupt end.
void ApplyDelivery(HttpResponse* res, const Fault& fault) {
  for (const auto& [name, value] : fault.headers) SetHeader(res, name, value);
  if (fault.stall_after) res->stall_after = fault.stall_after;
  if (fault.reset) res->abort = HttpResponse::Abort::kReset;
  if (fault.close) res->abort = HttpResponse::Abort::kClose;
}

}  // namespace

// The order decides who wins: a planned status builds a reply, a planned page then replaces it,
// and delivery effects come last. With NOT_FOUND and a page of 502 both planned, the client gets
// the 502 page.
void ApplyFault(HttpResponse* res, const std::optional<Fault>& fault) {
  if (!fault) return;
  if (fault->status) *res = StatusReply(*fault->status);
  ApplyPage(res, *fault);
  ApplyDelivery(res, *fault);
}

// Gives a reply its last shape. The page goes first because it clears all headers, which would
// wipe the version header; delivery goes last so that planned headers can override even that one.
// A planned status is not applied here, since callers have already turned the call's status into
// the reply.
void FinishReply(HttpResponse* res, int api_version, const std::optional<Fault>& fault) {
  if (fault) ApplyPage(res, *fault);
  switch (fault ? fault->version : Fault::Version::kKeep) {
    case Fault::Version::kKeep:
      SetHeader(res, kApiVersionHeader, std::to_string(api_version));
      break;
    // Nothing is added, so the header is absent unless the fault's own headers bring one.
    case Fault::Version::kMissing:
      break;
    case Fault::Version::kGarbage:
      SetHeader(res, kApiVersionHeader, "six");
      break;
    case Fault::Version::kTooNew:
      // One above the served version, but at least 7: version 6 gives 7, version 3 gives 7 as
      // well, and version 9 gives 10.
      SetHeader(res, kApiVersionHeader, std::to_string(std::max(api_version + 1, 7)));
      break;
  }
  if (!fault) return;
  ApplyDelivery(res, *fault);
}

// ------------------------------------------------------------------ REST gateway

namespace {

// The HTTP verb of every gateway route, by service and method. Written from
// the backend's HTTP mapping on its own, not taken from any client's table,
// so that a wrong verb on either side shows up as a failing call.
struct Verb {
  // The service name without its package, a dot, then the method name, as VerbOf puts it together.
  const char* key;
  const char* verb;
};
// A gateway route gets its handler only if it has an entry here: AddGatewayRoutes skips routes for
// which VerbOf finds none.
constexpr Verb kVerbs[] = {
    {"AccountService.AcceptInvite", "POST"},
    {"AccountService.GetAccess", "GET"},
    {"AccountService.GetSettings", "GET"},
    {"AccountService.GetUser", "GET"},
    {"AccountService.ListInvites", "GET"},
    {"AccountService.ListSystemMessages", "POST"},
    {"AccountService.MarkSystemMessage", "PUT"},
    {"AccountService.RejectInvite", "POST"},
    {"AccountService.UpdateSettings", "PUT"},
    {"AccountService.UpdateUserProfile", "PUT"},
    {"AdminService.CleanupDeleted", "POST"},
    {"AdminService.CleanupNotifications", "POST"},
    {"AdminService.CleanupSessions", "POST"},
    {"AdminService.CloseAllActiveSessionsForUser", "POST"},
    {"AdminService.DeleteOrphanedDocuments", "DELETE"},
    {"AdminService.ListActiveSessionsForUser", "POST"},
    {"AdminService.ListUserWorkspaces", "POST"},
    {"AdminService.ReportOrphanedWorkspaces", "GET"},
    {"ChangeNotificationService.ListActiveSessions", "GET"},
    {"ChangeNotificationService.Listen", "GET"},
    {"DocumentService.Get", "POST"},
    {"DocumentService.ListRepos", "POST"},
    {"DocumentService.Search", "POST"},
    {"DocumentService.SearchStream", "GET"},
    {"DocumentService.Update", "PUT"},
    {"EventService.Create", "POST"},
    {"EventService.Search", "POST"},
    {"HealthService.GetVersion", "GET"},
    {"HealthService.IsAlive", "GET"},
    {"ObjectService.Get", "POST"},
    {"ObjectService.Search", "POST"},
    {"ObjectService.SearchStream", "GET"},
    {"ObjectService.Update", "PUT"},
    {"VFSService.CopyAll", "POST"},
    {"VFSService.Delete", "DELETE"},
    {"VFSService.Download", "POST"},
    {"VFSService.List", "POST"},
    {"VFSService.Stat", "POST"},
    {"VFSService.Upload", "POST"},
    {"WorkspaceGroupService.AddMember", "POST"},
    {"WorkspaceGroupService.ChangeKind", "PUT"},
    {"WorkspaceGroupService.Create", "POST"},
    {"WorkspaceGroupService.Delete", "DELETE"},
    {"WorkspaceGroupService.Get", "POST"},
    {"WorkspaceGroupService.List", "POST"},
    {"WorkspaceGroupService.ListAll", "POST"},
    {"WorkspaceGroupService.ListMembers", "POST"},
    {"WorkspaceGroupService.RemoveMember", "DELETE"},
    {"WorkspaceGroupService.SetMemberLevel", "PUT"},
    {"WorkspaceService.AddInvite", "POST"},
    {"WorkspaceService.AddMember", "POST"},
    {"WorkspaceService.Create", "POST"},
    {"WorkspaceService.CreateToken", "POST"},
    {"WorkspaceService.Delete", "DELETE"},
    {"WorkspaceService.Get", "POST"},
    {"WorkspaceService.GetAccess", "POST"},
    {"WorkspaceService.List", "GET"},
    {"WorkspaceService.ListAll", "GET"},
    {"WorkspaceService.ListInvites", "POST"},
    {"WorkspaceService.ListMembers", "POST"},
    {"WorkspaceService.ListTokens", "POST"},
    {"WorkspaceService.RemoveInvite", "DELETE"},
    {"WorkspaceService.RemoveMember", "DELETE"},
    {"WorkspaceService.RevokeToken", "DELETE"},
    {"WorkspaceService.SetMemberLevel", "PUT"},
    {"WorkspaceService.SetName", "PUT"},
};

const char* VerbOf(const srvc::pb::GatewayRoute& route) {
  // Cuts off the package: "core.ObjectService" becomes "ObjectService". A name without a dot is
  // kept whole, because npos + 1 wraps round to 0.
  std::string svc = route.service.substr(route.service.rfind('.') + 1);
  std::string key = svc + "." + route.method;
  for (const auto& v : kVerbs) {
    if (key == v.key) return v.verb;
  }
  return nullptr;
}

// Fills the string fields named by the path's bindings.
void Bind(const std::map<std::string, std::string>& params, google::protobuf::Message* msg) {
  const auto* desc = msg->GetDescriptor();
  for (const auto& [name, value] : params) {
    const auto* f = desc->FindFieldByName(name);
    // A binding is skipped without an error when the message has no such field, or when the field
    // is repeated or not a string.
    if (!f || f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) continue;
    msg->GetReflection()->SetString(msg, f, value);
  }
}

// Picks the few headers that are passed on as call metadata; the rest are dropped. Names are
// compared in lower case, so req.headers has to hold them that way. The client id loses its
// "grpc-metadata-" prefix, which gives it the same key as on the other HTTP routes.
std::multimap<std::string, std::string> GatewayMetadata(const HttpRequest& req) {
  std::multimap<std::string, std::string> md;
  for (const auto& [name, value] : req.headers) {
    if (name == "authorization") md.emplace("authorization", value);
    if (name == "grpc-metadata-qv-client-id") md.emplace("qv-client-id", value);
    if (name == "content-type" || name == "accept") md.emplace(name, value);
  }
  return md;
}

// Keeps a missing header (nullopt) apart from one that is present but empty.
std::optional<std::string> HeaderIfAny(const HttpRequest& req, const std::string& name) {
  auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Registers one handler for each unary gateway route. A handler decodes the body, lays the path's
// bindings over it, runs the method through ServeCall and encodes the answer. Handlers hold the
// route by reference, so the route table must live as long as the router.
void Backend::AddGatewayRoutes() {
  for (const auto& route : srvc::pb::GatewayRoutes()) {
    const char* verb = VerbOf(route);
    if (!verb) continue;
    const UnaryMethod* method = FindUnaryMethod(route.full_method);
    if (route.method == "SearchStream" || route.method == "Listen") continue;  // WebSocket only
    router_->Add(verb, route.path.pattern(), [this, method, &route](const HttpRequest& req) {
      // A route that has a verb but no unary method is still registered, so the client gets an
      // explicit 501 naming the method.
      if (!method) {
        HttpResponse res =
            HttpResponse::Message(501, "method " + route.full_method + " not implemented by this backend");
        FinishReply(&res, state_->ApiVersion(), std::nullopt);
        return res;
      }
      auto request = method->new_request();
      std::string type = req.Header("content-type");
      // Any content type containing "json" selects JSON. Everything else, a missing header
      // included, is read as protobuf wire form, where an empty body is a valid message with all
      // fields at their defaults.
      bool json_body = type.find("json") != std::string::npos;
      bool parsed = true;
      std::string why;
      if (json_body) {
        auto s = srvc::pb::DecodePlainJson(req.body, request.get());
        if (!s.ok()) {
          parsed = false;
          why = s.error().Text();
        }
      } else if (!request->ParseFromString(req.body)) {
        parsed = false;
        why = "not a " + request->GetDescriptor()->full_name() + " in the protobuf wire form";
      }
      // A body that can't be read is answered before ServeCall, so it uses up no planned fault;
      // hence the nullopt.
      if (!parsed) {
        HttpResponse res = HttpResponse::Message(400, "invalid request body: " + why);
        FinishReply(&res, state_->ApiVersion(), std::nullopt);
        return res;
      }
      // Must follow the decoding: a value in the path then wins over the same field in the body,
      // and parsing can't reset it.
      Bind(req.params, request.get());

      CallStart start;
      start.transport = Transport::kRest;
      start.method = route.full_method;
      start.metadata = GatewayMetadata(req);
      // The whole header value is passed on, scheme included, unlike in the account API, where
      // BearerToken strips the prefix.
      start.token = HeaderIfAny(req, "authorization");
      start.peer = "rest";
      start.needs_auth = method->needs_auth;
      start.cancelled = req.client_gone;
      auto reply = method->new_response();
      // Filled in by ServeCall through the pointer below. FinishReply needs it later, because
      // pages, extra headers and aborts act on the HTTP reply and not on the call's status.
      std::optional<Fault> fault;
      Status status = ServeCall(
          *http_env_, std::move(start), *request,
          [&](const Caller& who, const google::protobuf::Message& r) {
            return method->invoke(*state_, who, r, reply.get());
          },
          &fault);
      HttpResponse res;
      if (!status.ok()) {
        res = StatusReply(status);
      } else {
        // Read anew for each reply, so a change of form applies to calls already in progress too.
        // The three binary forms send the same bytes and differ only in the content type.
        switch (rest_reply_form_.load()) {
          case RestReplyForm::kProtobuf:
            res.body = reply->SerializeAsString();
            res.With("Content-Type", "application/protobuf");
            break;
          case RestReplyForm::kOctetStream:
            res.body = reply->SerializeAsString();
            res.With("Content-Type", "application/octet-stream");
            break;
          case RestReplyForm::kXProtobuf:
            res.body = reply->SerializeAsString();
            res.With("Content-Type", "application/x-protobuf");
            break;
          case RestReplyForm::kPlainJson: {
            auto text = srvc::pb::EncodePlainJson(*reply);
            if (!text.ok()) {
              // Assigning a new reply discards anything set so far, so the 500 carries only its
              // own message.
              res = HttpResponse::Message(500, text.error().Text());
            } else {
              res.body = *text;
              res.With("Content-Type", "application/json");
            }
            break;
          }
        }
      }
      // Runs for failures as well as successes, so both get the version header and the planned
      // effects.
      FinishReply(&res, state_->ApiVersion(), fault);
      return res;
    });
  }
}

// ------------------------------------------------------------------ WebSocket streams

namespace {

// The token of "Sec-WebSocket-Protocol: Bearer, <token>"; nullopt otherwise.
std::optional<std::string> BearerSubprotocol(const std::string& value) {
  // Browser WebSocket clients can't set an Authorization header, so the token travels as a second
  // subprotocol. "Bearer, abc" gives "abc"; a value without a comma, with another first word or
  // with nothing after the comma gives nullopt.
  size_t comma = value.find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  if (trim(value.substr(0, comma)) != "Bearer") return std::nullopt;
  // Takes everything after the first comma, so a further comma would stay part of the token.
  std::string token = trim(value.substr(comma + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

// The message is already JSON text and is spliced in as it is. A failed conversion throws, and the
// handler made in AddStreamRoute turns that into an error frame and close code 1011.
std::string ResultFrame(const google::protobuf::Message& msg) {
  std::string text;
  auto s = google::protobuf::util::MessageToJsonString(msg, &text);
  if (!s.ok()) throw std::runtime_error("cannot write the stream message as JSON: " + s.ToString());
  return "{\"result\":" + text + "}";
}

std::string ErrorFrame(const Status& status) {
  // Built through the JSON library because the message is free text and may hold quotes or control
  // characters that need escaping.
  return json{{"error", {{"code", static_cast<int>(status.error_code())}, {"message", status.error_message()}}}}.dump();
}

// Sends what a planned fault puts before the first item.
void Preamble(WebSocket& ws, const std::optional<Fault>& fault) {
  if (!fault) return;
  if (fault->ws_ping) ws.Ping("standin");
  // The explicit length is needed: the data begins with a zero byte, so a string built from the
  // pointer alone would be empty.
  if (fault->ws_binary) ws.SendBinary(std::string("\x00\x01\x02", 3));
  if (fault->ws_garbage) ws.SendText("this is not JSON");
}

// A close code of 0 means none is planned. True also implies that fault holds a value, so callers
// may dereference it.
bool PlansEnd(const std::optional<Fault>& fault) { return fault && (fault->ws_error || fault->ws_close_code != 0); }

// Ends the stream as planned; returns the status to log.
Status PlannedEnd(WebSocket& ws, const Fault& fault) {
  // A planned error wins over a planned close code. It is sent as a frame, followed by a normal
  // close with 1000, just as a real stream error is.
  if (fault.ws_error) {
    ws.SendText(ErrorFrame(*fault.ws_error));
    ws.Close(1000);
    return *fault.ws_error;
  }
  // RFC 6455 reserves 1006 for connections lost without a close frame and forbids sending it, so
  // the way to produce it is to drop the connection.
  if (fault.ws_close_code == 1006) {
    ws.Drop();
  } else {
    ws.Close(static_cast<uint16_t>(fault.ws_close_code), fault.ws_close_code == 1000 ? "" : "planned close");
  }
  // The status is UNAVAILABLE even for a planned 1000, with the code kept in the text.
  return Status(StatusCode::UNAVAILABLE, "stream closed with " + std::to_string(fault.ws_close_code));
}

}  // namespace

// Registers a stream in two stages. The HTTP handler checks the upgrade, decodes the request and
// calls Admit, so a refusal is still an ordinary HTTP reply; the websocket callback then runs body
// on the open connection. Once Admit has run, each way out calls Finish: at once for a refusal or
// a planned transport fault, otherwise when the stream ends.
void Backend::AddStreamRoute(const std::string& path, const std::string& full_method,
                             std::function<std::unique_ptr<google::protobuf::Message>()> new_request, StreamBody body) {
  router_->Add("GET", path, [this, full_method, new_request, body](const HttpRequest& req) {
    if (!SameName(req.Header("upgrade"), "websocket")) {
      HttpResponse res = HttpResponse::Message(400, "this route is served over WebSocket only");
      FinishReply(&res, state_->ApiVersion(), std::nullopt);
      return res;
    }
    auto request = new_request();
    // A WebSocket handshake is a GET without a body, so the request comes as JSON in the query.
    // Without the parameter the message keeps its defaults.
    auto it = req.query.find("request");
    if (it != req.query.end()) {
      auto s = srvc::pb::DecodePlainJson(it->second, request.get());
      if (!s.ok()) {
        HttpResponse res = HttpResponse::Message(400, "invalid request parameter: " + s.error().Text());
        FinishReply(&res, state_->ApiVersion(), std::nullopt);
        return res;
      }
    }
    // Done before admission, so that Admit and the stream body see the ids in the same form.
    CanonicalizeIds(request.get());
    CallStart start;
    start.transport = Transport::kWs;
    start.method = full_method;
    std::string protocol = req.Header("sec-websocket-protocol");
    start.token = BearerSubprotocol(protocol);
    if (!protocol.empty()) start.metadata.emplace("sec-websocket-protocol", protocol);
    // The metadata entry holds the bare token, without a scheme; the raw subprotocol value is kept
    // beside it.
    if (start.token) start.metadata.emplace("authorization", *start.token);
    std::string client = req.Header("grpc-metadata-qv-client-id");
    if (!client.empty()) start.metadata.emplace("qv-client-id", client);
    start.peer = "ws";
    // Shared ownership, because the stream body uses the request after this handler has returned.
    start.request = std::shared_ptr<const google::protobuf::Message>(request.release());
    // start is copied and not moved, since start.request is read again further down. The admission
    // is shared for the same reason as the request: the callback outlives this handler.
    auto admission = std::make_shared<Admission>(Admit(*http_env_, start));
    HttpResponse res;
    if (!admission->refusal.ok()) {
      res = StatusReply(admission->refusal);
      FinishReply(&res, state_->ApiVersion(), admission->fault);
      Finish(*http_env_, *admission, admission->refusal);
      return res;
    }
    // Has to run before the test below, since this is what sets abort and stall_after from the
    // planned fault.
    FinishReply(&res, state_->ApiVersion(), admission->fault);
    // A planned abort or stall hits the handshake itself: no websocket callback is set, and the
    // call is finished as UNAVAILABLE.
    if (res.abort != HttpResponse::Abort::kNone || res.stall_after) {
      Finish(*http_env_, *admission, Status(StatusCode::UNAVAILABLE, "planned transport fault"));
      return res;
    }
    // The handshake names one of the subprotocols the client offered. Only "Bearer" is named, so
    // the token is not echoed.
    res.With("Sec-WebSocket-Protocol", "Bearer");
    auto request_ptr = start.request;
    // A plain pointer, so the environment has to outlive every open stream.
    ServiceEnv* env = http_env_.get();
    res.websocket = [env, admission, request_ptr, body](WebSocket& ws) {
      Status status;
      // Catches what body throws, for example a ResultFrame that can't be written, so the client
      // gets an error frame and Finish below still runs.
      try {
        Preamble(ws, admission->fault);
        status = body(ws, admission->who, *request_ptr, admission->fault);
      } catch (const std::exception& e) {
        status = Status(StatusCode::INTERNAL, e.what());
        ws.SendText(ErrorFrame(status));
        ws.Close(1011, "internal error");
      }
      // Called when the stream is over and not at the handshake, so it gets the status the stream
      // ended with.
      Finish(*env, *admission, status);
    };
    return res;
  });
}

// Registers the two search streams and the change stream. A search gathers all its results before
// it sends the first frame, then closes; the change stream sends a backlog and stays open for live
// messages.
void Backend::AddStreamRoutes() {
  // Sends found items in chunks as result frames, honouring a planned end.
  auto search = [](auto unary_tag, auto message_tag, auto run) {
    using Unary = decltype(unary_tag);
    using Msg = decltype(message_tag);
    // The tag arguments passed to search only carry types for decltype; their values are never
    // read. run does the actual search and fills the messages to send.
    return [run](WebSocket& ws, const Caller& who, const google::protobuf::Message& req,
                 const std::optional<Fault>& fault) -> Status {
      // The stream request is converted to its unary counterpart, so the same State search serves
      // both kinds of call.
      auto unary = srvc::pb::ConvertRequest<Unary>(req);
      if (!unary.ok()) {
        Status s = unary.error().ToStatus();
        ws.SendText(ErrorFrame(s));
        ws.Close(1000);
        return s;
      }
      // Since everything is collected first, a failed search sends its error frame with no result
      // frames before it.
      std::vector<Msg> messages;
      Status s = run(who, *unary, &messages);
      if (!s.ok()) {
        ws.SendText(ErrorFrame(s));
        ws.Close(1000);
        return s;
      }
      int sent = 0;
      for (const auto& m : messages) {
        // Checked before each send: with ws_after at 2 and five messages, two go out and the
        // planned end takes the place of the third.
        if (PlansEnd(fault) && sent == fault->ws_after) return PlannedEnd(ws, *fault);
        ws.SendText(ResultFrame(m));
        ++sent;
      }
      // Covers streams too short to reach the planned point inside the loop: with three messages
      // and ws_after at 3 or 5, the planned end comes after the third instead of the normal close.
      if (PlansEnd(fault) && sent <= fault->ws_after) return PlannedEnd(ws, *fault);
      ws.Close(1000);
      return Status::OK;
    };
  };
  auto chunks = [this](const auto& items, auto* out, auto add) {
    // The chunk size must be above zero, or the loop below would never advance.
    size_t chunk = static_cast<size_t>(state_->StreamChunkSize());
    // Five items with a chunk size of 2 make messages of 2, 2 and 1 items. No items make no
    // messages, so the client sees only the close.
    for (size_t i = 0; i < static_cast<size_t>(items.size()); i += chunk) {
      auto& msg = out->emplace_back();
      for (size_t k = i; k < static_cast<size_t>(items.size()) && k < i + chunk; ++k) add(&msg)->PackFrom(items[k]);
    }
  };

  AddStreamRoute(
      "/grpc-api/v1/objects/search-stream", "/core.ObjectService/SearchStream",
      [] { return std::make_unique<core::SearchStreamObjectsRequest>(); },
      search(core::SearchObjectsRequest(), core::SearchObjectsMessage(),
             [this, chunks](const Caller& who, const core::SearchObjectsRequest& r,
                            std::vector<core::SearchObjectsMessage>* out) {
               core::SearchObjectsResponse found;
               Status s = state_->SearchObjects(who, r, &found);
               if (s.ok()) chunks(found.objects(), out, [](auto* m) { return m->add_objects(); });
               return s;
             }));
  AddStreamRoute(
      "/grpc-api/v1/documents/search-stream", "/core.DocumentService/SearchStream",
      [] { return std::make_unique<core::SearchStreamDocumentsRequest>(); },
      search(core::SearchDocumentsRequest(), core::SearchDocumentsMessage(),
             [this, chunks](const Caller& who, const core::SearchDocumentsRequest& r,
                            std::vector<core::SearchDocumentsMessage>* out) {
               core::SearchDocumentsResponse found;
               Status s = state_->SearchDocuments(who, r, &found);
               if (s.ok()) chunks(found.documents(), out, [](auto* m) { return m->add_documents(); });
               return s;
             }));

  // The stream drains the backlog, then blocks on the subscriber's queue until that is closed.
  // Afterwards it tells a client that left from an end decided on the server, because only the
  // latter is announced with a frame or a drop.
  AddStreamRoute(
      "/grpc-api/v1/changes/listen", kListenMethod, [] { return std::make_unique<core::ChangeNotificationRequest>(); },
      [this](WebSocket& ws, const Caller& who, const google::protobuf::Message& req,
             const std::optional<Fault>& fault) -> Status {
        std::vector<core::ChangeNotificationMessage> backlog;
        std::shared_ptr<Subscriber> sub;
        Status s = state_->OpenListen(who, static_cast<const core::ChangeNotificationRequest&>(req), &backlog, &sub);
        if (!s.ok()) {
          ws.SendText(ErrorFrame(s));
          ws.Close(1000);
          return s;
        }
        // Unsubscribes on every way out from here on, including an exception from ResultFrame. It
        // is declared after the status check, once OpenListen has succeeded.
        struct Leave {
          ChangeHub* hub;
          std::shared_ptr<Subscriber> sub;
          ~Leave() { hub->Unsubscribe(sub); }
        } leave{hub_.get(), sub};
        // A client that leaves (or the server's stop) wakes the wait below.
        ws.OnDone([sub] { sub->queue.Close(); });
        // Counts backlog and live messages together: with ws_after at 3 and a backlog of 2, the
        // planned end comes after one live message.
        int sent = 0;
        auto send = [&](const core::ChangeNotificationMessage& m) {
          // False is returned only when a planned end is due, so callers may dereference fault
          // without another check.
          if (PlansEnd(fault) && sent == fault->ws_after) return false;
          ws.SendText(ResultFrame(m));
          ++sent;
          // Each message sent counts as a sign of life for the subscriber. The field is atomic and
          // is stored without taking end_mu.
          sub->refreshed_at.store(UnixNow());
          return true;
        };
        for (const auto& m : backlog) {
          if (!send(m)) return PlannedEnd(ws, *fault);
        }
        // Needed when the backlog alone reaches ws_after, or when both are zero: without it the
        // planned end would wait for a live message that may never come.
        if (PlansEnd(fault) && sent == fault->ws_after) return PlannedEnd(ws, *fault);
        // An empty result means that the queue was closed, by the OnDone callback above or from
        // the server's side.
        while (auto m = sub->queue.Recv()) {
          if (!send(*m)) return PlannedEnd(ws, *fault);
        }
        // Tested first because a departed client closes the queue too, and there is nobody left to
        // send an end frame to.
        if (ws.Done()) return Status(StatusCode::CANCELLED, "client went away");
        std::optional<Status> ended;
        bool dropped = false;
        {
          // ended and dropped belong together and are copied under their lock; the lock is
          // released before the sends below, which may block.
          std::lock_guard lock(sub->end_mu);
          ended = sub->ended;
          dropped = sub->dropped;
        }
        // If the queue was closed without a recorded status, the stream still ends with an error
        // and not with OK.
        Status end = ended ? *ended : Status(StatusCode::UNAVAILABLE, "change stream closed");
        // A dropped subscriber loses the connection with neither an error frame nor a close frame.
        if (dropped) {
          ws.Drop();
          return end;
        }
        ws.SendText(ErrorFrame(end));
        ws.Close(1000);
        return end;
      });
}

// ------------------------------------------------------------------ account API

namespace {

std::optional<std::string> BearerToken(const HttpRequest& req) {
  std::string auth = req.Header("authorization");
  const std::string prefix = "Bearer ";
  // rfind from position 0 is a prefix test, and it depends on case. "Bearer " with nothing after
  // it gives an empty token, not nullopt.
  if (auth.rfind(prefix, 0) != 0) return std::nullopt;
  return auth.substr(prefix.size());
}

// Stops at the first id that is not a valid UUID and returns its error. The fields are filled only
// after all four ids have parsed, so no half-filled record gets out.
srvc::base::Result<srvc::records::Invite> ToInviteRecord(const core::Invite& in) {
  srvc::records::Invite out;
  auto id = srvc::records::UUID::Parse(in.id());
  if (!id.ok()) return id.error();
  auto inviter = srvc::records::UUID::Parse(in.inviter_id());
  if (!inviter.ok()) return inviter.error();
  auto ws = srvc::records::UUID::Parse(in.workspace_id());
  if (!ws.ok()) return ws.error();
  auto user = srvc::records::UUID::Parse(in.user_id());
  if (!user.ok()) return user.error();
  out.ID = *id;
  out.InviterID = *inviter;
  out.WorkspaceID = *ws;
  out.UserID = *user;
  out.Message = in.message();
  return out;
}

}  // namespace

// Wraps an account body in the same steps as the other calls: Admit, run, Finish, then shape the
// reply. The call's name is the verb plus the path template, so "{workspace_id}" stays literal and
// all invites share one name.
void Backend::AddAccountRoute(const std::string& verb, const std::string& path, AccountBody body) {
  std::string key = verb + " " + path;
  router_->Add(verb, path, [this, key, body](const HttpRequest& req) {
    CallStart start;
    start.transport = Transport::kAccount;
    start.method = key;
    start.token = BearerToken(req);
    // The metadata keeps the header as it was sent, while start.token holds it without the prefix.
    // A header of another scheme thus shows in the metadata but gives no token.
    std::string auth = req.Header("authorization");
    if (!auth.empty()) start.metadata.emplace("authorization", auth);
    std::string client = req.Header("qv-client-id");
    if (!client.empty()) start.metadata.emplace("qv-client-id", client);
    start.peer = "account";
    start.cancelled = req.client_gone;
    Admission a = Admit(*http_env_, std::move(start));
    HttpResponse res;
    Status status = a.refusal;
    // A refused call skips body, and its refusal becomes the reply below.
    if (status.ok()) {
      try {
        status = body(req, a.who, &res);
      } catch (const std::exception& e) {
        // Anything thrown by body is reported as INTERNAL, which HttpStatusOf turns into 500.
        status = Status(StatusCode::INTERNAL, std::string("internal error: ") + e.what());
      }
    }
    // Gets the status of the call itself, before a planned page changes what the client sees.
    Finish(*http_env_, a, status);
    // Replaces whatever body wrote into res before it failed.
    if (!status.ok()) res = StatusReply(status);
    FinishReply(&res, state_->ApiVersion(), a.fault);
    return res;
  });
}

// Each body calls State and turns the protobuf answer into the account API's JSON records. A body
// only returns a status; AddAccountRoute builds the error reply from it.
void Backend::AddAccountRoutes() {
  auto ok_json = [](HttpResponse* res, const std::string& text) { *res = HttpResponse::Json(200, text); };
  AddAccountRoute("GET", "/api/v1/account/access",
                  [this, ok_json](const HttpRequest&, const Caller& who, HttpResponse* res) {
                    core::GetAccountAccessResponse out;
                    STANDIN_RETURN_IF_ERROR(state_->GetAccess(who, {}, &out));
                    srvc::records::AccessPass pass;
                    pass.AuthInfo.AuthID = out.pass().auth_info().auth_id();
                    // Permissions is optional in the record and stays unset when the list is
                    // empty, instead of holding an empty list.
                    if (out.pass().auth_info().permissions_size() > 0) {
                      pass.AuthInfo.Permissions.emplace(out.pass().auth_info().permissions().begin(),
                                                        out.pass().auth_info().permissions().end());
                    }
                    pass.ClientID = out.pass().client_id();
                    // The user part is filled only when the pass has one; a user that can't be
                    // converted fails the whole call.
                    if (out.pass().has_user_pass()) {
                      auto user = srvc::pbconv::ToUser(out.pass().user_pass().user());
                      if (!user.ok()) return user.error().ToStatus();
                      pass.UserPass = srvc::records::UserPass{*user};
                    }
                    ok_json(res, srvc::records::EncodeJson(pass));
                    return Status::OK;
                  });
  AddAccountRoute("GET", "/api/v1/account/user",
                  [this, ok_json](const HttpRequest&, const Caller& who, HttpResponse* res) {
                    core::GetAccountUserResponse out;
                    STANDIN_RETURN_IF_ERROR(state_->GetUser(who, {}, &out));
                    auto user = srvc::pbconv::ToUser(out.user());
                    if (!user.ok()) return user.error().ToStatus();
                    ok_json(res, srvc::records::EncodeJson(*user));
                    return Status::OK;
                  });
  AddAccountRoute("POST", "/api/v1/account/user/profile",
                  [this, ok_json](const HttpRequest& req, const Caller& who, HttpResponse* res) {
                    // A body that doesn't decode is the client's mistake, so it is answered with
                    // INVALID_ARGUMENT, hence 400.
                    auto profile = srvc::records::DecodeJson<srvc::records::UserProfile>(req.body);
                    if (!profile.ok())
                      return Status(StatusCode::INVALID_ARGUMENT, "invalid profile: " + profile.error().Text());
                    core::UpdateAccountUserProfileRequest in;
                    in.mutable_profile()->set_first_name(profile->FirstName);
                    in.mutable_profile()->set_last_name(profile->LastName);
                    in.mutable_profile()->set_nickname(profile->Nickname);
                    in.mutable_profile()->set_picture(profile->Picture);
                    core::UpdateAccountUserProfileResponse out;
                    Status s = state_->UpdateUserProfile(who, in, &out);
                    if (s.ok()) ok_json(res, "{}");
                    return s;
                  });
  AddAccountRoute("POST", "/api/v1/account/user/avatar",
                  [this, ok_json](const HttpRequest& req, const Caller& who, HttpResponse* res) {
                    std::string url;
                    // The request body is handed over as it is, as the picture's bytes. The base
                    // URL has to match the "/avatars/{key}" route at the end of this method, or
                    // the returned link would lead nowhere.
                    Status s = state_->SetAvatar(who, req.body, HttpUrl() + "/avatars", &url);
                    if (s.ok()) ok_json(res, json{{"url", url}}.dump());
                    return s;
                  });
  AddAccountRoute("DELETE", "/api/v1/account/user",
                  [this, ok_json](const HttpRequest&, const Caller& who, HttpResponse* res) {
                    Status s = state_->DeleteAccount(who);
                    if (s.ok()) ok_json(res, "{}");
                    return s;
                  });
  AddAccountRoute("GET", "/api/v1/account/invites",
                  [this, ok_json](const HttpRequest&, const Caller& who, HttpResponse* res) {
                    core::ListAccountInvitesResponse out;
                    STANDIN_RETURN_IF_ERROR(state_->ListAccountInvites(who, {}, &out));
                    srvc::records::InviteArray array;
                    // Makes the optional list present even when there are no invites, so the
                    // record holds an empty list and not a missing one.
                    array.Entries.emplace();
                    for (const auto& inv : out.invites()) {
                      auto rec = ToInviteRecord(inv);
                      // One invite with a malformed id fails the whole listing; it is not skipped.
                      if (!rec.ok()) return rec.error().ToStatus();
                      array.Entries->push_back(*rec);
                    }
                    ok_json(res, srvc::records::EncodeJson(array));
                    return Status::OK;
                  });
  // Accepting and rejecting an invite differ only in the verb and the State method.
  auto answer_invite = [this, ok_json](auto method, auto request, auto response) {
    return [this, ok_json, method, request, response](const HttpRequest& req, const Caller& who, HttpResponse* res) {
      auto in = request;  // a fresh pair per call: calls run concurrently
      auto out = response;
      // The route's path template binds this name. at() would throw if it didn't, and
      // AddAccountRoute would answer with INTERNAL.
      in.set_workspace_id(req.params.at("workspace_id"));
      CanonicalizeIds(&in);
      // method is a pointer to a State member. Standard smart pointers have no ->* operator, hence
      // the get().
      Status s = (state_.get()->*method)(who, in, &out);
      if (s.ok()) ok_json(res, "{}");
      return s;
    };
  };
  AddAccountRoute("POST", "/api/v1/account/invites/{workspace_id}",
                  answer_invite(&State::AcceptInvite, core::AcceptInviteRequest(), core::AcceptInviteResponse()));
  AddAccountRoute("DELETE", "/api/v1/account/invites/{workspace_id}",
                  answer_invite(&State::RejectInvite, core::RejectInviteRequest(), core::RejectInviteResponse()));
  AddAccountRoute("POST", "/api/v1/account/newsletter",
                  [this, ok_json](const HttpRequest&, const Caller& who, HttpResponse* res) {
                    Status s = state_->SubscribeNewsletter(who);
                    if (s.ok()) ok_json(res, json{{"subscribed", true}}.dump());
                    return s;
                  });
  // The avatars' own URLs, as the profile's picture names them.
  router_->Add("GET", "/avatars/{key}", [this](const HttpRequest& req) {
    auto bytes = state_->Avatar(req.params.at("key"));
    if (!bytes) return HttpResponse::Message(404, "no such avatar");
    HttpResponse res;
    res.body = std::move(*bytes);
    res.With("Content-Type", "application/octet-stream");
    return res;
  });
}

}  // namespace standin::backend
