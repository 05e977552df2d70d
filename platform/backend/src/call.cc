/*
 * Decides for each served call whether it may run, and brings the ids in its request to one form.
 * Admit logs the call, checks the token, waits the planned latency and takes a planned fault, in
 * that order; a refusal that is not OK tells the caller to answer without serving. Finish then
 * closes the log entry that Admit opened, for refused calls too. CanonicalizeIds is separate from
 * both: it walks a message by reflection and changes it in place, so callers that want the
 * original must pass a copy.
 */
#include "call.h"

#include "srvc/pb/any.h"
#include "standin/backend/ids.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

namespace standin::backend {

using grpc::Status;
using grpc::StatusCode;

namespace {

// The longest single sleep during a planned latency, and so about the longest delay before a stop
// or a cancelled call is noticed there.
constexpr auto kPoll = std::chrono::milliseconds(20);

bool EndsWith(const std::string& s, std::string_view tail) {
  // The size is compared first, because the unsigned subtraction would wrap around for a text
  // shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsIdField(const std::string& name) {
  // The underscore is part of the suffix: "workspace_id" matches, while "uuid" and "grid" do not.
  return name == "id" || name == "ids" || name == "principal" || EndsWith(name, "_id") || EndsWith(name, "_ids");
}

std::string Canonical(std::string text) {
  // Text that is not a UUID keeps its letter case, since upper and lower case may tell two such
  // values apart.
  if (!IsUuidText(text)) return text;
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void CanonicalizeIds(google::protobuf::Message* message) {
  using google::protobuf::FieldDescriptor;
  using google::protobuf::Message;
  const auto* desc = message->GetDescriptor();
  const auto* refl = message->GetReflection();
  // An Any holds its content as serialized bytes, which reflection cannot look into, so the
  // content is unpacked, rewritten and packed again. The recursion also covers an Any inside an
  // Any.
  if (desc->full_name() == "google.protobuf.Any") {
    auto* any = static_cast<google::protobuf::Any*>(message);
    auto inner = srvc::pb::UnpackNew(*any);
    if (!inner.ok()) return;  // unknown types travel as they are
    CanonicalizeIds(inner->get());
    srvc::pb::PackInto(**inner, any);
    return;
  }
  for (int i = 0; i < desc->field_count(); ++i) {
    const FieldDescriptor* f = desc->field(i);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Must be tested before is_repeated, which is also true for map fields.
      if (f->is_map()) {
        // Most map keys are names (tags, queries, repositories); these two
        // are keyed by workspace and group ids.
        const bool id_keys = f->name() == "workspace_sync" || f->name() == "group_levels";
        const bool message_values = f->message_type()->map_value()->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
        // With ordinary keys and scalar values, no entry can hold an id to rewrite.
        if (!id_keys && !message_values) continue;
        // Each entry is worked on in a copy and written back only when it
        // changed: writing a map's entries makes protobuf rebuild the map
        // from them, under a lock of its own, on its next read.
        const FieldDescriptor* key = f->message_type()->map_key();
        for (int k = 0; k < refl->FieldSize(*message, f); ++k) {
          const Message& entry = refl->GetRepeatedMessage(*message, f, k);
          std::unique_ptr<Message> copy(entry.New());
          copy->CopyFrom(entry);
          if (id_keys) {
            const auto* er = copy->GetReflection();
            er->SetString(copy.get(), key, Canonical(er->GetString(*copy, key)));
          }
          // The entry is itself a message with the fields "key" and "value". "key" is not an id
          // name, so this call leaves it alone and descends into the value.
          if (message_values) CanonicalizeIds(copy.get());
          if (!google::protobuf::util::MessageDifferencer::Equals(*copy, entry)) {
            refl->MutableRepeatedMessage(message, f, k)->CopyFrom(*copy);
          }
        }
        continue;
      }
      if (f->is_repeated()) {
        for (int k = 0; k < refl->FieldSize(*message, f); ++k) {
          CanonicalizeIds(refl->MutableRepeatedMessage(message, f, k));
        }
      } else if (refl->HasField(*message, f)) {
        // Reached only for a field that is set: MutableMessage on an unset one would create it and
        // so change the request.
        CanonicalizeIds(refl->MutableMessage(message, f));
      }
      continue;
    }
    // Bytes fields share the C++ string type but hold binary data, so they are left out.
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_STRING || f->type() == FieldDescriptor::TYPE_BYTES) continue;
    if (!IsIdField(f->name())) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < refl->FieldSize(*message, f); ++k) {
        refl->SetRepeatedString(message, f, k, Canonical(refl->GetRepeatedString(*message, f, k)));
      }
    } else {
      std::string v = refl->GetString(*message, f);
      std::string c = Canonical(v);
      // Written only on a change, because setting even an equal value would mark an unset optional
      // or oneof field as present.
      if (c != v) refl->SetString(message, f, c);
    }
  }
}

// Order matters here. The call is logged before it can be refused, so refused calls show up in the
// log; the caller must pass the result to Finish in either case.
Admission Admit(ServiceEnv& env, CallStart start) {
  RecordedCall rc;
  rc.method = start.method;
  rc.transport = TransportName(start.transport);
  rc.metadata = std::move(start.metadata);
  rc.request = std::move(start.request);
  rc.peer = std::move(start.peer);
  Admission a;
  auto client = rc.metadata.find("qv-client-id");
  if (client != rc.metadata.end()) a.who.client_id = client->second;
  State::TokenState token_state = State::TokenState::kUnknown;
  std::string user;
  // The token is looked up before the entry is logged, so that the entry can carry the user id;
  // the refusal itself follows below.
  if (start.needs_auth && start.token) {
    token_state = env.state->CheckToken(*start.token, &user);
    if (token_state == State::TokenState::kValid) rc.user_id = user;
  }
  a.record = env.calls->Begin(std::move(rc));

  if (start.needs_auth) {
    // An empty token is answered like a missing one.
    if (!start.token || start.token->empty()) {
      a.refusal = Status(StatusCode::UNAUTHENTICATED, "missing authorization token");
      return a;
    }
    if (token_state == State::TokenState::kExpired) {
      a.refusal = Status(StatusCode::UNAUTHENTICATED, "token is expired");
      return a;
    }
    if (token_state != State::TokenState::kValid) {
      a.refusal = Status(StatusCode::UNAUTHENTICATED, "invalid token");
      return a;
    }
    a.who.user_id = user;
  }
  // Runs after the token check, so a call with a bad token fails without waiting and without using
  // up a planned fault.
  auto delay = env.faults->Latency(start.transport, start.method);
  auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (env.stopping->load()) {
      a.refusal = Status(StatusCode::UNAVAILABLE, "server is shutting down");
      return a;
    }
    if (start.cancelled && start.cancelled()) {
      a.refusal = Status(StatusCode::CANCELLED, "call cancelled by the client");
      return a;
    }
    // The last sleep is cut to the time left: a latency of 50 ms sleeps about 20, 20 and 10 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPoll, until - std::chrono::steady_clock::now()));
  }
  // A zero latency never enters the loop, and a stop may also come during the last sleep, so the
  // flag is checked once more.
  if (env.stopping->load()) {
    a.refusal = Status(StatusCode::UNAVAILABLE, "server is shutting down");
    return a;
  }
  // Taken after the wait, so a call that was stopped or cancelled meanwhile leaves the fault for a
  // later one.
  a.fault = env.faults->TakeFault(start.transport, start.method, a.record->request.get());
  // A planned status wins over the connection faults. On other transports a connection fault
  // leaves the refusal OK and is passed on in `fault` for the transport to act on.
  if (a.fault && a.fault->status) {
    a.refusal = *a.fault->status;
  } else if (a.fault && start.transport == Transport::kGrpc &&
             (a.fault->reset || a.fault->close || a.fault->stall_after)) {
    // A connection fault planned for every transport fails a gRPC call as a
    // lost connection would.
    a.refusal = Status(StatusCode::UNAVAILABLE, "planned transport fault");
  }
  return a;
}

void Finish(ServiceEnv& env, const Admission& admission, const Status& status) {
  env.calls->Finish(admission.record, status);
}

}  // namespace standin::backend
