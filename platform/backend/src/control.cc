// Controls under "/_standin/": what a test does in process through the
// Backend object, reachable over HTTP for a stand-in started as a process.
//
//   GET  /_standin/info                  addresses, users and tokens, api version, sync clock
//   POST /_standin/api-version           {"version": 7}
//   POST /_standin/faults/fail           {"method": "/core.X/Y", "code": 14, "message": "...", "times": 2}
//   POST /_standin/faults/latency        {"method": "/core.X/Y", "ms": 500}        (0 clears)
//   POST /_standin/faults/end-stream     {"method": "/core.X/Y", "messages": 1, "times": 1,
//                                         "code": 14, "message": "..."}  (code and message optional)
//   POST /_standin/faults/clear
//   GET  /_standin/faults?method=/core.X/Y   {"fired": n, "pending": m}
//   POST /_standin/grpc/stop, /_standin/grpc/start
//   GET  /_standin/calls[?method=/core.X/Y]  the call log; requests in the proto3 JSON mapping
//   POST /_standin/calls/clear
//   POST /_standin/changes               {"user_id": "..." (optional), "message": <ChangeNotificationMessage JSON>}
//   GET  /_standin/listeners             {"count": n}
#include "standin/backend.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

namespace standin {

namespace {

using nlohmann::json;

json IdentityJson(const Identity& id) { return json{{"id", id.user_id}, {"email", id.email}, {"token", id.token}}; }

// Parses the body as a JSON object; nullopt (and a 400 in `error`) otherwise.
std::optional<json> Body(const HttpRequest& req, HttpResponse* error) {
  auto body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    *error = HttpResponse::Message(400, "body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

std::string Text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int Int(const json& body, const char* key, int fallback) {
  auto it = body.find(key);
  return it != body.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

HttpResponse Ok(json body = json::object()) { return HttpResponse::Json(200, body.dump()); }

}  // namespace

void Backend::AddControlRoutes() {
  Router& r = *router_;

  r.Add("GET", "/_standin/info", [this](const HttpRequest&) {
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
    if (!body->contains("version") || !(*body)["version"].is_number_integer()) {
      return HttpResponse::Message(400, "version must be an integer");
    }
    state_->SetApiVersion((*body)["version"].get<int>());
    return Ok();
  });

  r.Add("POST", "/_standin/faults/fail", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    std::string method = Text(*body, "method");
    int code = Int(*body, "code", -1);
    if (method.empty() || code <= 0 || code > 16) {
      return HttpResponse::Message(400, "method and a non-OK code (1..16) are required");
    }
    faults_.FailNext(method, grpc::Status(static_cast<grpc::StatusCode>(code), Text(*body, "message")),
                     Int(*body, "times", 1));
    return Ok();
  });

  r.Add("POST", "/_standin/faults/latency", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    std::string method = Text(*body, "method");
    if (method.empty()) return HttpResponse::Message(400, "method is required");
    faults_.SetLatency(method, std::chrono::milliseconds(Int(*body, "ms", 0)));
    return Ok();
  });

  r.Add("POST", "/_standin/faults/end-stream", [this](const HttpRequest& req) {
    HttpResponse err;
    auto body = Body(req, &err);
    if (!body) return err;
    std::string method = Text(*body, "method");
    int messages = Int(*body, "messages", -1);
    if (method.empty() || messages < 0) return HttpResponse::Message(400, "method and messages >= 0 are required");
    int code = Int(*body, "code", 0);
    if (code < 0 || code > 16) return HttpResponse::Message(400, "code must be 0..16");
    faults_.EndStreamAfter(method, messages, Int(*body, "times", 1),
                           grpc::Status(static_cast<grpc::StatusCode>(code), Text(*body, "message")));
    return Ok();
  });

  r.Add("POST", "/_standin/faults/clear", [this](const HttpRequest&) {
    faults_.Clear();
    return Ok();
  });

  r.Add("GET", "/_standin/faults", [this](const HttpRequest& req) {
    auto it = req.query.find("method");
    if (it == req.query.end() || it->second.empty()) return HttpResponse::Message(400, "method is required");
    return Ok(json{{"fired", faults_.Fired(it->second)}, {"pending", faults_.Pending(it->second)}});
  });

  r.Add("POST", "/_standin/grpc/stop", [this](const HttpRequest&) {
    StopGrpc();
    return Ok();
  });

  r.Add("POST", "/_standin/grpc/start", [this](const HttpRequest&) {
    qv::Status s = StartGrpc();
    if (!s.ok()) return HttpResponse::Message(409, s.error().Text());
    return Ok();
  });

  r.Add("GET", "/_standin/calls", [this](const HttpRequest& req) {
    auto it = req.query.find("method");
    json out = json::array();
    for (const auto& call : calls_.Calls(it == req.query.end() ? "" : it->second)) {
      json metadata = json::object();
      for (const auto& [k, v] : call.metadata) metadata[k].push_back(v);
      json request = nullptr;
      if (call.request) {
        std::string text;
        if (google::protobuf::util::MessageToJsonString(*call.request, &text).ok()) {
          request = json::parse(text, nullptr, false);
        }
      }
      out.push_back(json{{"seq", call.seq},
                         {"method", call.method},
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
    auto parsed = google::protobuf::util::JsonStringToMessage(it->dump(), &message);
    if (!parsed.ok()) return HttpResponse::Message(400, "invalid message: " + parsed.ToString());
    PushChanges(message, Text(*body, "user_id"));
    return Ok();
  });

  r.Add("GET", "/_standin/listeners", [this](const HttpRequest&) {
    return Ok(json{{"count", hub_->Count()}});
  });
}

}  // namespace standin
