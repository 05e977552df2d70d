/*
 * Maps full method names to type-erased handlers, so that a caller holding only a name and generic
 * protobuf messages can run a typed State method. The table is built on the first lookup from the
 * shared method list, plus two health methods that need no authentication. A caller finds an
 * entry, creates its request and response through it, fills the request and then invokes it.
 */
#include "methods.h"

#include "unary_methods.h"

#include <map>
#include <string>

namespace standin::backend {

namespace {

// Wraps a State member function behind the generic message interface. The casts in invoke are
// unchecked, so both messages must be of this entry's types, as new_request and new_response
// create them.
template <class Req, class Resp>
UnaryMethod Make(const char* name, grpc::Status (State::*fn)(const Caller&, const Req&, Resp*)) {
  UnaryMethod m;
  m.full_method = name;
  m.needs_auth = true;
  m.new_request = [] { return std::make_unique<Req>(); };
  m.new_response = [] { return std::make_unique<Resp>(); };
  m.invoke = [fn](State& state, const Caller& who, const google::protobuf::Message& req,
                  google::protobuf::Message* resp) {
    return (state.*fn)(who, static_cast<const Req&>(req), static_cast<Resp*>(resp));
  };
  return m;
}

const std::map<std::string, UnaryMethod, std::less<>>& Table() {
  // Built once, thread-safely, and never deleted, so entries stay valid even while other statics
  // are destroyed at exit. The std::less<> comparator allows lookup by string_view without
  // building a std::string.
  static const auto* table = [] {
    auto* t = new std::map<std::string, UnaryMethod, std::less<>>();
    auto add = [t](UnaryMethod m) { t->emplace(m.full_method, std::move(m)); };
// Joins literals into the name: ObjectService and Update give "/core.ObjectService/Update".
// Literals live as long as the program, so full_method can be a bare pointer.
#define STANDIN_METHOD(Svc, Method, Req, Resp, StateFn) add(Make("/core." #Svc "/" #Method, &State::StateFn));
    STANDIN_UNARY_METHODS(STANDIN_METHOD)
#undef STANDIN_METHOD
    // Open to everyone, as over gRPC: clients ask before they authenticate.
    UnaryMethod version;
    version.full_method = "/core.HealthService/GetVersion";
    version.needs_auth = false;
    version.new_request = [] { return std::make_unique<core::GetVersionRequest>(); };
    version.new_response = [] { return std::make_unique<core::GetVersionResponse>(); };
    version.invoke = [](State& state, const Caller&, const google::protobuf::Message& req,
                        google::protobuf::Message* resp) {
      return state.GetVersion(static_cast<const core::GetVersionRequest&>(req),
                              static_cast<core::GetVersionResponse*>(resp));
    };
    add(std::move(version));
    UnaryMethod alive;
    alive.full_method = "/core.HealthService/IsAlive";
    alive.needs_auth = false;
    alive.new_request = [] { return std::make_unique<core::IsAliveRequest>(); };
    alive.new_response = [] { return std::make_unique<core::IsAliveResponse>(); };
    alive.invoke = [](State&, const Caller&, const google::protobuf::Message&, google::protobuf::Message*) {
      return grpc::Status::OK;
    };
    add(std::move(alive));
    return t;
  }();
  return *table;
}

}  // namespace

// The pointer stays valid for the life of the process, since the table does not change once built.
const UnaryMethod* FindUnaryMethod(std::string_view full_method) {
  const auto& t = Table();
  auto it = t.find(full_method);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace standin::backend
