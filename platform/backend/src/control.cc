// Controls under "/_standin/": what a test does in process through the
// Backend object, reachable over HTTP for a stand-in started as a process.
// README.md lists every route with its body. Numbers are range-checked: a
// value out of range, of the wrong type or a fraction answers 400 and
// changes nothing.
#include "standin/backend/backend.h"

#include "call.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

namespace standin::backend {

namespace {

using nlohmann::json;

// Includes the token, so that a client in another process can sign its calls in as this user.
json IdentityJson(const Identity& id) { return json{{"id", id.user_id}, {"email", id.email}, {"token", id.token}}; }

// Parses the body as a JSON object; nullopt (and a 400 in `error`) otherwise.
std::optional<json> Body(const HttpRequest& req, HttpResponse* error) {
  // An empty body counts as {}, which suits routes whose members are all optional. The last
  // argument turns exceptions off: malformed text gives a discarded value. "[1]" parses but is
  // refused, since it is not an object.
  auto body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    *error = HttpResponse::Message(400, "body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// A member that is absent and one that is not a string both give an empty text, so a route that
// needs the value has only one case to check.
std::string Text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads an integer member within [lo, hi]; an absent member gives
// `fallback`. Fails (with a 400 in `err`) on anything else.
bool ReadInt(const json& body, const char* key, int64_t lo, int64_t hi, int64_t fallback, int64_t* out,
             HttpResponse* err) {
  auto it = body.find(key);
  // An explicit null is treated like an absent member.
  if (it == body.end() || it->is_null()) {
    *out = fallback;
    return true;
  }
  bool ok = false;
  // Must come before the signed test, which is also true for unsigned values. Read as signed,
  // 18446744073709551615 would turn into -1 and pass wherever `lo` is -1.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // Compared with `hi` as unsigned first, so the cast in the second test cannot overflow. This
    // relies on `hi` not being negative.
    ok = v <= static_cast<uint64_t>(hi) && static_cast<int64_t>(v) >= lo;
    if (ok) *out = static_cast<int64_t>(v);
  } else if (it->is_number_integer()) {
    // Reached by negative integers. A fraction such as 1.5 matches neither branch, so `ok` stays
    // false and the value is refused.
    int64_t v = it->get<int64_t>();
    ok = v >= lo && v <= hi;
    if (ok) *out = v;
  }
  // On failure `out` keeps the value it had, and the message names the allowed range.
  if (!ok) {
    *err = HttpResponse::Message(
        400, std::string(key) + " must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return ok;
}

// An absent or null member gives false. Numbers are refused, so 1 does not pass for true.
bool ReadBool(const json& body, const char* key, bool* out, HttpResponse* err) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    *out = false;
    return true;
  }
  if (!it->is_boolean()) {
    *err = HttpResponse::Message(400, std::string(key) + " must be true or false");
    return false;
  }
  *out = it->get<bool>();
  return true;
}

// Small enough for an int, so the counts read as int64_t and cast to int below lose nothing.
constexpr int64_t kMaxTimes = 1000000;
// One hour in milliseconds.
constexpr int64_t kMaxMillis = 3600000;

// The transport named by "transport" (`fallback` when absent).
bool ReadTransport(const json& body, Transport fallback, Transport* out, HttpResponse* err) {
  std::string name = Text(body, "transport");
  // An empty name selects the fallback. A name that is given but not known is an error and is not
  // replaced by the fallback.
  if (name.empty()) {
    *out = fallback;
    return true;
  }
  auto t = ParseTransport(name);
  if (!t) {
    *err = HttpResponse::Message(400, "transport must be one of grpc, rest, ws, account, storage, any");
    return false;
  }
  *out = *t;
  return true;
}

// A fault from the body of /_standin/faults/plan.
bool ReadFault(const json& body, Fault* f, HttpResponse* err) {
  // `stall` starts at -1 because 0 is a real value for it; for the other numbers 0 stands for "not
  // set".
  int64_t code = 0, http_status = 0, stall = -1, ws_after = 0, ws_error_code = 0, ws_close = 0;
  // The chain stops at the first bad member, so `err` describes that one. The fault may be partly
  // filled by then, so the caller must drop it when this returns false.
  if (!ReadInt(body, "code", 0, 16, 0, &code, err) || !ReadInt(body, "http_status", 0, 599, 0, &http_status, err) ||
      !ReadInt(body, "stall_after", -1, int64_t{1} << 40, -1, &stall, err) ||
      !ReadInt(body, "ws_after", 0, kMaxTimes, 0, &ws_after, err) ||
      !ReadInt(body, "ws_error_code", 0, 16, 0, &ws_error_code, err) ||
      !ReadInt(body, "ws_close_code", 0, 4999, 0, &ws_close, err) || !ReadBool(body, "reset", &f->reset, err) ||
      !ReadBool(body, "close", &f->close, err) || !ReadBool(body, "hold", &f->hold, err) ||
      !ReadBool(body, "ws_binary", &f->ws_binary, err) || !ReadBool(body, "ws_garbage", &f->ws_garbage, err) ||
      !ReadBool(body, "ws_ping", &f->ws_ping, err)) {
    return false;
  }
  // The range above has to start at 0 to allow "not set", which would also let 1 to 99 through;
  // they are refused here.
  if (http_status != 0 && http_status < 100) {
    *err = HttpResponse::Message(400, "http_status must be from 100 to 599");
    return false;
  }
  // ReadInt has already capped the value at 4999, so what this turns away is 1 to 999, while 0
  // still means that no close code was asked for.
  if (ws_close != 0 && ws_close != 1000 && ws_close != 1006 && (ws_close < 1001 || ws_close > 4999)) {
    *err = HttpResponse::Message(400, "ws_close_code must be a close code from 1000 to 4999");
    return false;
  }
  // Code 0 leaves the status unset, so the fault does not refuse the call by a status, and
  // "message" is ignored.
  if (code != 0) f->status = grpc::Status(static_cast<grpc::StatusCode>(code), Text(body, "message"));
  f->http_status = static_cast<int>(http_status);
  f->http_body = Text(body, "body");
  f->match = Text(body, "match");
  f->http_content_type = Text(body, "content_type");
  // An absent version keeps the default of the fault, and any other unknown word is refused.
  std::string version = Text(body, "version");
  if (version == "missing") {
    f->version = Fault::Version::kMissing;
  } else if (version == "garbage") {
    f->version = Fault::Version::kGarbage;
  } else if (version == "too-new") {
    f->version = Fault::Version::kTooNew;
  } else if (!version.empty()) {
    *err = HttpResponse::Message(400, "version must be missing, garbage or too-new");
    return false;
  }
  if (auto it = body.find("headers"); it != body.end()) {
    if (!it->is_object()) {
      *err = HttpResponse::Message(400, "headers must be an object of texts");
      return false;
    }
    // One value that is not a text refuses the whole request, even when earlier headers were
    // already added to the fault.
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) {
        *err = HttpResponse::Message(400, "headers must be an object of texts");
        return false;
      }
      f->headers.emplace_back(name, value.get<std::string>());
    }
  }
  // Set for 0 as well, which differs from leaving it unset.
  if (stall >= 0) f->stall_after = static_cast<size_t>(stall);
  f->ws_after = static_cast<int>(ws_after);
  // As with `code`, 0 sets no error and its message is ignored.
  if (ws_error_code != 0) {
    f->ws_error = grpc::Status(static_cast<grpc::StatusCode>(ws_error_code), Text(body, "ws_error_message"));
  }
  f->ws_close_code = static_cast<int>(ws_close);
  return true;
}

HttpResponse Ok(json body = json::object()) { return HttpResponse::Json(200, body.dump()); }

}  // namespace

// Handlers that take a body check the members they need before they act, so a 400 comes before any
// change. They capture `this`, so they must not outlive the Backend.
void Backend::AddControlRoutes() {
  Router& r = *router_;

  r.Add("GET", "/_standin/info", [this](const HttpRequest&) {
    // The address stays the same after a stop of gRPC, so "grpc_serving" is what tells whether
    // anything answers there.
    return Ok(json{{"grpc_address", GrpcAddress()},
                   {"grpc_url", GrpcUrl()},
                   {"http_url", HttpUrl()},
                   {"grpc_serving", GrpcServing()},
                   {"user", IdentityJson(user_)},
                   {"other_user", IdentityJson(other_)},
                   {"api_version", state_->ApiVersion()},
                   {"sync_clock", state_->SyncClock()}});
  });

  r.Add("POST", "/_standin/api-version", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    int64_t version = 0;
    // Checked separately, because ReadInt would accept a missing member and set version 0.
    if (!body->contains("version")) return HttpResponse::Message(400, "version is required");
    // The bounds are those of a 32-bit integer, so the cast to int below is exact, also for
    // negative versions.
    if (!ReadInt(*body, "version", INT32_MIN, INT32_MAX, 0, &version, &err)) return err;
    state_->SetApiVersion(static_cast<int>(version));
    return Ok();
  });

  r.Add("POST", "/_standin/faults/fail", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    std::string method = Text(*body, "method");
    int64_t code = 0, times = 0;
    // Left without a value until ReadTransport succeeds; the early return keeps it from being read
    // before that.
    Transport transport;
    // The fallback 0 lies outside the allowed 1 to 16 on purpose: an explicit 0 fails in ReadInt,
    // while an absent code arrives as 0 and is caught by the check below.
    if (!ReadInt(*body, "code", 1, 16, 0, &code, &err) || !ReadInt(*body, "times", 1, kMaxTimes, 1, &times, &err) ||
        !ReadTransport(*body, Transport::kGrpc, &transport, &err)) {
      return err;
    }
    if (method.empty() || code == 0) return HttpResponse::Message(400, "method and a non-OK code (1..16) are required");
    faults_.FailNext(transport, method, grpc::Status(static_cast<grpc::StatusCode>(code), Text(*body, "message")),
                     static_cast<int>(times));
    return Ok();
  });

  r.Add("POST", "/_standin/faults/plan", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    std::string method = Text(*body, "method");
    int64_t times = 0;
    Transport transport;
    Fault fault;
    // The default transport here is any, while /_standin/faults/fail and /_standin/faults/latency
    // default to gRPC. A body copied from one route to another may therefore hit more or fewer
    // calls.
    if (!ReadInt(*body, "times", 1, kMaxTimes, 1, &times, &err) ||
        !ReadTransport(*body, Transport::kAny, &transport, &err) || !ReadFault(*body, &fault, &err)) {
      return err;
    }
    if (method.empty()) return HttpResponse::Message(400, "method is required (\"*\" for every one)");
    faults_.Plan(transport, method, std::move(fault), static_cast<int>(times));
    return Ok();
  });

  r.Add("POST", "/_standin/faults/latency", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    std::string method = Text(*body, "method");
    int64_t ms = 0;
    Transport transport;
    // An absent "ms" reads as 0, and with a latency of 0 Admit does not wait. The upper bound
    // keeps a single call from being held for more than an hour.
    if (!ReadInt(*body, "ms", 0, kMaxMillis, 0, &ms, &err) ||
        !ReadTransport(*body, Transport::kGrpc, &transport, &err)) {
      return err;
    }
    if (method.empty()) return HttpResponse::Message(400, "method is required");
    faults_.SetLatency(transport, method, std::chrono::milliseconds(ms));
    return Ok();
  });

  r.Add("POST", "/_standin/faults/end-stream", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    std::string method = Text(*body, "method");
    int64_t messages = 0, code = 0, times = 0;
    // Required because 0 is a valid count, so a forgotten member must not be taken for it.
    if (!body->contains("messages")) return HttpResponse::Message(400, "messages is required");
    // Code 0 is allowed here, unlike in /_standin/faults/fail, so a stream can also be ended with
    // OK.
    if (!ReadInt(*body, "messages", 0, kMaxTimes, 0, &messages, &err) ||
        !ReadInt(*body, "code", 0, 16, 0, &code, &err) || !ReadInt(*body, "times", 1, kMaxTimes, 1, &times, &err)) {
      return err;
    }
    if (method.empty()) return HttpResponse::Message(400, "method is required");
    faults_.EndStreamAfter(method, static_cast<int>(messages), static_cast<int>(times),
                           grpc::Status(static_cast<grpc::StatusCode>(code), Text(*body, "message")));
    return Ok();
  });

  r.Add("POST", "/_standin/faults/clear", [this](const HttpRequest&) {
    faults_.Clear();
    return Ok();
  });

  r.Add("POST", "/_standin/faults/release", [this](const HttpRequest&) {
    faults_.Release();
    return Ok();
  });

  r.Add("GET", "/_standin/faults", [this](const HttpRequest& req) {
    // A GET takes its arguments from the query and not from a body. Both a missing and an empty
    // method are refused.
    auto it = req.query.find("method");
    if (it == req.query.end() || it->second.empty()) return HttpResponse::Message(400, "method is required");
    // Without a "transport" argument the counts are those for gRPC, which is also the default of
    // /_standin/faults/fail but not of /_standin/faults/plan.
    Transport transport = Transport::kGrpc;
    if (auto t = req.query.find("transport"); t != req.query.end()) {
      auto parsed = ParseTransport(t->second);
      if (!parsed) return HttpResponse::Message(400, "unknown transport");
      transport = *parsed;
    }
    // The three numbers come from separate calls, so they may not describe one single moment while
    // calls are running.
    return Ok(json{{"fired", faults_.Fired(transport, it->second)},
                   {"pending", faults_.Pending(transport, it->second)},
                   {"held", faults_.Held(transport, it->second)}});
  });

  r.Add("POST", "/_standin/grpc/stop", [this](const HttpRequest&) {
    // Leaves HTTP running, so this answer gets out and the start route stays reachable. The
    // request returns only after the gRPC server has shut down, which may take the two seconds
    // given to stuck handlers. With no server running it answers 200 all the same.
    StopGrpc();
    return Ok();
  });

  r.Add("POST", "/_standin/grpc/start", [this](const HttpRequest&) {
    // Uses the port of the earlier run and the same state, so clients can reconnect without a new
    // address.
    srvc::base::Status s = StartGrpc();
    // Covers both a server that is already running and a port that cannot be bound; the text tells
    // them apart.
    if (!s.ok()) return HttpResponse::Message(409, s.error().Text());
    return Ok();
  });

  r.Add("GET", "/_standin/calls", [this](const HttpRequest& req) {
    auto it = req.query.find("method");
    json out = json::array();
    // Without a method the empty text is passed, which lists the calls of every method.
    for (const auto& call : calls_.Calls(it == req.query.end() ? "" : it->second)) {
      json metadata = json::object();
      // One key may occur several times, so each maps to an array: the first push_back turns the
      // new null member into one. The pairs a=1 and a=2 come out as "a": ["1", "2"].
      for (const auto& [k, v] : call.metadata) metadata[k].push_back(v);
      // Stays null when the call recorded no request or when it cannot be written as JSON, for
      // example because an Any inside holds an unknown type. The call itself is still listed.
      json request = nullptr;
      if (call.request) {
        std::string text;
        if (google::protobuf::util::MessageToJsonString(*call.request, &text).ok()) {
          request = json::parse(text, nullptr, false);
        }
      }
      // "code" and "message" hold the result only once "finished" is true, since Finish sets all
      // three together.
      out.push_back(json{{"seq", call.seq},
                         {"method", call.method},
                         {"transport", call.transport},
                         {"metadata", metadata},
                         {"request", request},
                         {"user_id", call.user_id},
                         {"finished", call.finished},
                         {"code", static_cast<int>(call.code)},
                         {"message", call.message}});
    }
    return Ok(out);
  });

  r.Add("POST", "/_standin/calls/clear", [this](const HttpRequest&) {
    calls_.Clear();
    return Ok();
  });

  r.Add("POST", "/_standin/changes", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    auto it = body->find("message");
    if (it == body->end() || !it->is_object()) return HttpResponse::Message(400, "message must be a JSON object");
    core::ChangeNotificationMessage message;
    // The member is written back to text because protobuf's parser reads text. With its default
    // options a field name it does not know is an error, so a misspelt one answers 400.
    auto parsed = google::protobuf::util::JsonStringToMessage(it->dump(), &message);
    if (!parsed.ok()) return HttpResponse::Message(400, "invalid message: " + parsed.ToString());
    // Without a "user_id" the message goes to the listeners of all users.
    PushChanges(message, Text(*body, "user_id"));
    return Ok();
  });

  // Publish reaches only the listeners present at that moment, so a client can poll this count
  // until its stream is registered before it posts a change.
  r.Add("GET", "/_standin/listeners", [this](const HttpRequest&) { return Ok(json{{"count", hub_->Count()}}); });

  r.Add("POST", "/_standin/calls/capacity", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    int64_t max = 0;
    if (!body->contains("max")) return HttpResponse::Message(400, "max is required");
    if (!ReadInt(*body, "max", 1, 10000000, 0, &max, &err)) return err;
    // A lower capacity takes effect at once: the oldest calls beyond it are dropped and added to
    // the dropped count.
    calls_.SetCapacity(static_cast<size_t>(max));
    return Ok();
  });

  r.Add("POST", "/_standin/streams/cut", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    int64_t code = 0;
    bool drop = false;
    // The default 14 is UNAVAILABLE in gRPC. 0 is refused, so a cut cannot look like a normal end.
    if (!ReadInt(*body, "code", 1, 16, 14, &code, &err) || !ReadBool(*body, "drop", &drop, &err)) return err;
    std::string message = Text(*body, "message");
    if (message.empty()) message = "change stream ended by the server";
    // An empty "user_id" ends the streams of every user. The streams end on their own afterwards,
    // so the listener count may fall only some time after this answer.
    size_t n =
        hub_->EndStreams(Text(*body, "user_id"), grpc::Status(static_cast<grpc::StatusCode>(code), message), drop);
    return Ok(json{{"ended", n}});
  });

  r.Add("POST", "/_standin/users", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    std::string email = Text(*body, "email");
    // AddUser takes the user's name from the part before the '@', so a text without one is
    // refused.
    if (email.empty() || email.find('@') == std::string::npos) {
      return HttpResponse::Message(400, "email is required");
    }
    // When no token was sent, this answer is how the client learns the generated one.
    return Ok(IdentityJson(AddUser(email, Text(*body, "token"))));
  });

  r.Add("POST", "/_standin/tokens", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    std::string user = Text(*body, "user_id");
    std::string token = Text(*body, "token");
    if (user.empty() || token.empty()) return HttpResponse::Message(400, "user_id and token are required");
    // Checked first, so that a token is not registered for a user the state does not have.
    if (!state_->FindUser(user)) return HttpResponse::Message(404, "no such user");
    state_->AddToken(token, user);
    return Ok();
  });

  for (const char* action : {"expire", "revoke"}) {
    // Capturing the pointer by value is enough, because it points to a string literal, which lives
    // as long as the program.
    r.Add("POST", std::string("/_standin/tokens/") + action, [this, action](const HttpRequest& req) {
      HttpResponse err;
      auto body = Body(req, &err);
      if (!body) return err;
      std::string token = Text(*body, "token");
      if (token.empty()) return HttpResponse::Message(400, "token is required");
      // The two actions differ for later calls: Admit answers "token is expired" for an expired
      // token, and "invalid token" for one that is neither expired nor valid.
      bool known = std::string(action) == "expire" ? state_->ExpireToken(token) : state_->RemoveToken(token);
      if (!known) return HttpResponse::Message(404, "no such token");
      return Ok();
    });
  }

  r.Add("POST", "/_standin/system-messages", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    std::string user = Text(*body, "user_id");
    // Without a "user_id" the message goes to the first of the two built-in users.
    if (user.empty()) user = user_.user_id;
    core::SystemMessage message;
    // A body without "message" posts an empty system message, while a null or a text in its place
    // is refused.
    if (auto it = body->find("message"); it != body->end()) {
      if (!it->is_object()) return HttpResponse::Message(400, "message must be a JSON object");
      auto parsed = google::protobuf::util::JsonStringToMessage(it->dump(), &message);
      if (!parsed.ok()) return HttpResponse::Message(400, "invalid message: " + parsed.ToString());
    }
    std::string id = state_->AddSystemMessage(user, message);
    // An empty id is how the state reports a user it does not have.
    if (id.empty()) return HttpResponse::Message(404, "no such user");
    return Ok(json{{"id", id}});
  });

  r.Add("GET", "/_standin/http-requests", [this](const HttpRequest&) {
    json out = json::array();
    // Works on a copy, so building the answer does not hold the log's lock. Requests to the
    // control routes are missing from the list, because the observer skips them.
    for (const auto& h : HttpRequests()) {
      out.push_back(json{{"method", h.method},
                         {"target", h.target},
                         {"headers", h.headers},
                         {"body_size", h.body_size},
                         {"status", h.status}});
    }
    return Ok(out);
  });

  r.Add("POST", "/_standin/http-requests/clear", [this](const HttpRequest&) {
    ClearHttpRequests();
    return Ok();
  });

  r.Add("POST", "/_standin/rest/reply-form", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    // Built once, on the first request. A new reply form needs an entry here and its name in the
    // error text below.
    static const std::pair<const char*, RestReplyForm> kForms[] = {{"protobuf", RestReplyForm::kProtobuf},
                                                                   {"octet-stream", RestReplyForm::kOctetStream},
                                                                   {"json", RestReplyForm::kPlainJson},
                                                                   {"x-protobuf", RestReplyForm::kXProtobuf}};
    std::string form = Text(*body, "form");
    for (const auto& [name, value] : kForms) {
      // Names must match exactly. An absent form reads as an empty text, matches no entry and ends
      // in the 400 below.
      if (form == name) {
        SetRestReplyForm(value);
        return Ok();
      }
    }
    return HttpResponse::Message(400, "form must be protobuf, octet-stream, json or x-protobuf");
  });

  r.Add("POST", "/_standin/storage/lifetime", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    int64_t seconds = 0;
    // Required because 0 is an accepted lifetime, so an omitted member must not be read as 0.
    if (!body->contains("seconds")) return HttpResponse::Message(400, "seconds is required");
    // The upper bound is ten years of 365 days, 315360000 seconds; the int64_t factor makes the
    // whole product 64-bit.
    if (!ReadInt(*body, "seconds", 0, int64_t{10} * 365 * 86400, 0, &seconds, &err)) return err;
    state_->SetPresignLifetime(seconds);
    return Ok();
  });
}

}  // namespace standin::backend
