// The control API's request handling: routing, the token check, the method
// check and the JSON answers. A plain mapping from request to response that
// does no I/O, so the HTTP server decides where each piece runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_writer.h"
#include "tunnel_service.h"

namespace vantelmoor::daemon {

struct Request {
  std::string method;                        // as received, e.g. "GET"
  std::string target;                        // request-target, e.g. "/v1/wireguard/status?x=1"
  std::optional<std::string> authorization;  // first "Authorization" value, if any
  std::string body;
  // Who sent it, for the log: the control socket's peer credentials ("uid U
  // gid G pid P"); empty over TCP, where only the token says who it is.
  std::string peer{};
  // Only the header is known (the body has not been read): routes answer
  // what they can decide from the path, the token and the method (301, 404,
  // 401, 405) and otherwise return a Decision with `proceed` set.
  bool headerOnly = false;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order set
  std::string body;
  bool json = false;   // written by writeJSON: the server logs a failed write
  bool close = false;  // the connection cannot be reused after this answer

  // Sets a header, replacing every earlier value of that name (any case).
  void setHeader(std::string_view name, std::string value);
  // The header's value, or nullptr.
  const std::string* header(std::string_view name) const;
};

// Sets "Content-Type: application/json" (replacing any earlier value), the
// status, and the value's compact encoding followed by a line feed.
template <class T>
void writeJSON(Response& w, unsigned status, const T& value) {
  w.setHeader("Content-Type", "application/json");
  w.status = status;
  w.body = encodeJSON(value);
  w.json = true;
}

// What a request needs: an answer ready now, a job that calls the service
// (possibly blocking its thread for minutes) and returns the answer, or the
// status event stream, which the server runs on the connection itself.
// Exactly one of the three is set.
struct Decision {
  std::optional<Response> immediate;
  std::function<Response()> job;  // set exactly when immediate is empty (and not proceed)
  bool proceed = false;           // header-only request: every check passed, read the body
  bool eventStream = false;       // the status event stream: the server runs it on the connection
};

// A route's handler; it may take the request's body.
using RouteHandler = std::function<Decision(Request&)>;

// Wraps next in the bearer-token check: the first "Authorization" value,
// trimmed of Unicode white space, must equal "Bearer " + token (compared in
// constant time); otherwise 401 with an empty body.
RouteHandler authorize(std::shared_ptr<const std::string> token, RouteHandler next);

class ControlApi {
 public:
  // Routes one request. Never blocks and never calls the service: the
  // service call, if any, is inside the returned job. Callable from any
  // thread; jobs may run concurrently on any threads.
  Decision route(Request request) const;

  // route, then the job (if any) on the calling thread; for the event stream,
  // its 200 header without a body.
  Response serve(Request request) const;

  // Registers a route; exact, case-sensitive path.
  void handle(std::string path, RouteHandler handler);

  // Called (on the routing thread) for every request that passed its
  // route's checks and reaches the service or the event stream. Set before
  // the first request; must not block.
  void setRequestObserver(std::function<void()> observer);

 private:
  std::vector<std::pair<std::string, RouteHandler>> routes_;
  std::function<void()> requestObserver_;
};

// The router with the nine routes (the library's three in
// control_api_library.cpp), each wrapped by authorize with the token.
// The service must outlive the handler and every job it hands out.
// With `portal` (which must outlive the handler likewise), GET
// /v1/wireguard/status?portal=1 adds the hole's "portal" member after the
// record's ten, and a disconnect closes an open hole.
class PortalHole;
class PortalWatch;
std::unique_ptr<ControlApi> newControlApi(TunnelService& service, std::string token,
                                          PortalHole* portal = nullptr);

// Registers POST /v1/wireguard/portal/open ({"minutes": N}, optional) and
// GET /v1/wireguard/portal (control_api_portal.cpp); `watch` is woken
// after each open.
void addPortalRoutes(ControlApi& api, TunnelService& service, PortalHole& portal,
                     PortalWatch& watch, const std::shared_ptr<const std::string>& token);

// Who a request came from, as the portal hole's log names them.
std::string requesterOf(const Request& req);

// The path in canonical form: "/" for an empty path, a leading "/" added,
// repeated "/", "." and ".." elements resolved, a trailing "/" kept.
std::string cleanRequestPath(std::string_view path);

// Registers the library's routes: GET /v1/wireguard/configs, POST
// /v1/wireguard/configs/select and POST /v1/wireguard/configs/remove.
void addLibraryRoutes(ControlApi& api, TunnelService& service,
                      const std::shared_ptr<const std::string>& token);

// Helpers the route files share.
Decision answerNow(Response r);
Decision emptyAnswerNow(unsigned status);
Decision proceedToBody();

}  // namespace vantelmoor::daemon
