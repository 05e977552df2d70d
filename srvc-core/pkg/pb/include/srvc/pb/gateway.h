#pragma once
// The backend's HTTP gateway routes.
//
// Every backend method is also served over HTTP under "/grpc-api/v1". Each
// route pairs a method with its HTTP method and its path template; a template
// is literal segments and variables ("{workspace_id}") that each take exactly
// one path segment and bind it to the request field of that name. Several
// methods share a path and are told apart only by the HTTP method. This is
// the daemon's one route table (its REST gateway client and WebSocket
// streams read it); GET and DELETE routes carry a request body like the
// others.

#include "srvc/base/error.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace srvc::pb {

// `value` escaped so that it stays exactly one path segment: everything but
// letters, digits and "-._~" is percent-encoded (upper-case hex). Fails on an
// empty value and on "." and "..", which a URL reader takes as steps through
// the path rather than as names. Every value that goes into a URL path goes
// through here.
srvc::base::Result<std::string> EscapePathSegment(std::string_view value);

class PathTemplate {
 public:
  struct Segment {
    std::string text;  // the literal, or the variable's field name
    bool variable = false;
  };

  // Parses "/a/{x}/b". Fails on a template that does not start with "/", an
  // empty segment, or a malformed or repeated variable.
  static srvc::base::Result<PathTemplate> Parse(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }
  const std::vector<Segment>& segments() const { return segments_; }
  // The variable names in path order.
  std::vector<std::string> Variables() const;

  // The bindings of the variables when `path` matches: as many segments,
  // equal literals, and a non-empty segment for every variable. The path is
  // compared as given: no query part, no decoding of escapes.
  std::optional<std::map<std::string, std::string>> Match(std::string_view path) const;

  // The path with each variable replaced by its value escaped by
  // EscapePathSegment. Fails when a variable has no value or one that
  // EscapePathSegment refuses.
  srvc::base::Result<std::string> Expand(const std::map<std::string, std::string>& values) const;

 private:
  std::string pattern_;
  std::vector<Segment> segments_;
};

struct GatewayRoute {
  std::string service;      // "core.WorkspaceService"
  std::string method;       // "SetMemberLevel"
  std::string full_method;  // "/core.WorkspaceService/SetMemberLevel"
  std::string http_method;  // "PUT"
  PathTemplate path;
};

// Every backend method's route, by service in the order of the schema files
// and by method in declaration order (66 routes).
const std::vector<GatewayRoute>& GatewayRoutes();

// The route of a full method name ("/core.ObjectService/Update").
const GatewayRoute* FindGatewayRoute(std::string_view full_method);

struct GatewayMatch {
  const GatewayRoute* route;
  std::map<std::string, std::string> bindings;
};

// Every route whose template matches `path`, in table order.
std::vector<GatewayMatch> MatchGatewayPath(std::string_view path);

}  // namespace srvc::pb
