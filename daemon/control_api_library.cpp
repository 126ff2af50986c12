// The routes of the library of stored configurations, behind the same token
// and method checks as the other routes.
#include "config_library.h"
#include "control_api.h"
#include "import_request.h"

namespace vantelmoor::daemon {
namespace {

constexpr const char* kInvalidBody = "invalid JSON body";

// Shared by each route that fails to decode a name, so a malformed body gives the same JSON 400 on
// both POST routes.
Decision invalidBody() {
  Response r;
  writeJSON(r, 400, ErrorObject{kInvalidBody});
  return answerNow(std::move(r));
}

// A POST route whose body is {"name": string}; run(name) makes the answer.
template <class Run>
RouteHandler namedRoute(Run run) {
  // The order of the checks matters. A header-only request has no body yet, so decoding before the
  // headerOnly test would turn a valid POST into a 400. The method goes first so that a GET is
  // refused with 405 without its body being read.
  return [run = std::move(run)](Request& req) -> Decision {
    if (req.method != "POST") return emptyAnswerNow(405);
    if (req.headerOnly) return proceedToBody();
    std::optional<std::string> name = decodeNameRequest(req.body);
    if (!name) return invalidBody();
    // The job holds its own copies of run and name, because it may start on another thread after
    // the Request it was decoded from is gone.
    return Decision{std::nullopt, [run, name = std::move(*name)] { return run(name); }};
  };
}

}  // namespace

void addLibraryRoutes(ControlApi& api, TunnelService& service,
                      const std::shared_ptr<const std::string>& token) {
  TunnelService* svc = &service;
  api.handle("/v1/wireguard/configs", authorize(token, [svc](Request& req) -> Decision {
               if (req.method != "GET") return emptyAnswerNow(405);
               if (req.headerOnly) return proceedToBody();
               // The list is read when the job runs, not while routing, since route must not call
               // the service.
               return Decision{std::nullopt, [svc] {
                                 Response r;
                                 writeJSON(r, 200, svc->listConfigs());
                                 return r;
                               }};
             }));
  api.handle("/v1/wireguard/configs/select",
             authorize(token, namedRoute([svc](const std::string& name) {
                         Response r;
                         // The status is 200 whatever selectConfig returns, so a caller has to
                         // read the outcome from the record in the body.
                         writeJSON(r, 200, svc->selectConfig(name));
                         return r;
                       })));
  api.handle("/v1/wireguard/configs/remove",
             authorize(token, namedRoute([svc](const std::string& name) {
                         Response r;
                         TunnelService::RemoveResult result = svc->removeConfig(name);
                         // Each outcome sets both status and body. An outcome added to the enum
                         // needs its own case here, because r starts as a 200 with an empty body.
                         switch (result.outcome) {
                           case TunnelService::RemoveOutcome::kRemoved:
                             writeJSON(r, 200, result.list);
                             break;
                           case TunnelService::RemoveOutcome::kActive:
                             writeJSON(r, 409, ErrorObject{"the active config cannot be removed"});
                             break;
                           case TunnelService::RemoveOutcome::kUnknown:
                             writeJSON(r, 404, ErrorObject{"no such config"});
                             break;
                           case TunnelService::RemoveOutcome::kFailed:
                             writeJSON(r, 500,
                                       ErrorObject{"failed to remove the config: " + result.error});
                             break;
                         }
                         return r;
                       })));
}

}  // namespace vantelmoor::daemon
