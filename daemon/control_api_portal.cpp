// The portal hole's routes, behind the same token and method checks as the
// other routes. Every open is logged with who asked for it.
#include <nlohmann/json.hpp>

#include "common/portal_minutes.h"
#include "control_api.h"
#include "portal_hole.h"

namespace vantelmoor::daemon {
namespace {

// For a body that is already encoded; it sets the same type and json flag as writeJSON, so the
// server treats both alike.
Response rawJson(unsigned status, std::string body) {
  Response r;
  r.setHeader("Content-Type", "application/json");
  r.status = status;
  r.body = std::move(body);
  r.json = true;
  return r;
}

Decision refusal(unsigned status, const std::string& sentence) {
  Response r;
  writeJSON(r, status, ErrorObject{sentence});
  return answerNow(std::move(r));
}

// The minutes of a {"minutes": N} body (an empty body or one without the
// member: the default), or the sentence that refuses them.
std::variant<int, std::string> minutesOf(const std::string& body) {
  if (body.empty()) return common::kPortalDefaultMinutes;
  // Exceptions are turned off, so malformed text gives a discarded value. Valid JSON that is not
  // an object, such as 5, is refused with the same sentence.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::string("invalid JSON body");
  const auto it = j.find("minutes");
  if (it == j.end()) return common::kPortalDefaultMinutes;
  // Other types are handed on as their JSON text, 2.5 as "2.5" and a string with its quotes, so
  // that one function judges each given value.
  if (!it->is_number_integer()) return common::parsePortalMinutes(it->dump());
  return common::parsePortalMinutes(std::to_string(it->get<std::int64_t>()));
}

}  // namespace

// For a control socket peer this reads, for example, "uid 1000 gid 1000 pid 42 on the control
// socket".
std::string requesterOf(const Request& req) {
  if (!req.peer.empty()) return req.peer + " on the control socket";
  return "a TCP client with the token (its user is unknown over TCP)";
}

void addPortalRoutes(ControlApi& api, TunnelService& service, PortalHole& portal,
                     PortalWatch& watch, const std::shared_ptr<const std::string>& token) {
  // The handlers outlive this call and capture plain pointers, so the service, the hole and the
  // watch must outlive the router and its jobs.
  TunnelService* svc = &service;
  PortalHole* hole = &portal;
  PortalWatch* watcher = &watch;
  api.handle("/v1/wireguard/portal/open", authorize(token, [svc, hole, watcher](Request& req) {
               if (req.method != "POST") return emptyAnswerNow(405);
               if (req.headerOnly) return proceedToBody();
               // Judged while routing, so bad minutes get their 400 without a job.
               auto minutes = minutesOf(req.body);
               if (auto* problem = std::get_if<std::string>(&minutes)) {
                 return refusal(400, *problem);
               }
               return Decision{
                   std::nullopt,
                   [svc, hole, watcher, m = std::get<int>(minutes), who = requesterOf(req)] {
                     // The handshake time is read when the job runs, not when the request was
                     // routed. A sentence in the result means the hole was not opened and becomes
                     // a 409, which returns before the watch is woken.
                     auto opened = hole->open(m, who, svc->record().latestHandshakeAt);
                     if (auto* problem = std::get_if<std::string>(&opened)) {
                       Response r;
                       writeJSON(r, 409, ErrorObject{*problem});
                       return r;
                     }
                     watcher->wake();
                     // The encoded member comes without braces, because the status route adds it
                     // to an existing object; here they are supplied.
                     return rawJson(
                         200, "{" + encodePortalMember(std::get<PortalHoleView>(opened)) + "}\n");
                   }};
             }));
  api.handle("/v1/wireguard/portal", authorize(token, [hole](Request& req) -> Decision {
               if (req.method != "GET") return emptyAnswerNow(405);
               if (req.headerOnly) return proceedToBody();
               // Answered while routing, without a job, so the request observer is not called for
               // it.
               return answerNow(rawJson(200, "{" + encodePortalMember(hole->view()) + "}\n"));
             }));
}

}  // namespace vantelmoor::daemon
