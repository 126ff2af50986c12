// The router and route handlers are hand-written: the routing rules (exact
// paths, the 301 to a cleaned path, the 404 text) and the token check are the
// control API's own contract and take a few lines each.
#include "control_api.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/path.h"
#include "common/utf8.h"
#include "import_request.h"
#include "portal_hole.h"

namespace vantelmoor::daemon {
namespace {

// Folds ASCII letters only and ignores the locale, which suits header names and URL schemes. Texts
// of different length are unequal, because std::equal is given both ends.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lo(x) == lo(y);
  });
}

// Compares in time that depends only on the expected text's length.
bool constantTimeEquals(std::string_view got, std::string_view expected) {
  // Starts at 1 when the lengths differ, since the loop looks only at the expected bytes. "Bearer
  // abcd" against "Bearer abc" finds no differing byte there and is refused by this bit alone.
  unsigned char diff = got.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A text that is too short is read as zero bytes past its end, so the loop keeps its full
    // length without reading out of bounds.
    const unsigned char g = i < got.size() ? static_cast<unsigned char>(got[i]) : 0;
    // Differences are gathered with OR instead of returning at the first one, which would let the
    // time taken show how many leading bytes were right.
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  volatile unsigned char result = diff;  // keep the loop from being cut short
  return result == 0;
}

// The nosniff header tells browsers to keep to the declared type rather than guess one from the
// body.
Response plainText(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

Decision now(Response r) { return Decision{std::move(r), {}}; }
// Relies on the member order of Decision: immediate, job, then proceed. A member inserted before
// proceed would silently shift this value.
Decision proceed() { return Decision{std::nullopt, {}, true}; }

Decision emptyAnswer(unsigned status) {
  Response r;
  r.status = status;
  return now(std::move(r));
}

// Escapes for a Location value: bytes outside printable ASCII become %XX.
std::string escapeLocation(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A space becomes "%20" and the byte 0xC3 becomes "%C3". A "%" already present passes through,
    // so an escaped target is not escaped twice.
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Works on one input character at a time, so the "&" of an entity just written is not escaped
// again. Both quote characters are covered, which keeps the text inside a quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// GET gets a small HTML page, HEAD only that page's content type, and other methods just the
// Location header.
Decision redirect(const Request& req, std::string location) {
  Response r;
  r.status = 301;
  // Escaped once up front, so that the link in the page and the header name the same address.
  location = escapeLocation(location);
  if (req.method == "GET" || req.method == "HEAD") {
    r.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") {
    r.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  // Moves location away, so the body that quotes it has to be built before this.
  r.setHeader("Location", std::move(location));
  return now(std::move(r));
}

Decision badRequest() {
  Response r = plainText(400, "400 Bad Request");
  r.close = true;
  return now(std::move(r));
}

// Splits the request-target into path and query. Origin form ("/p?q") and
// absolute form ("http://host/p?q") carry a path; anything else has none.
bool splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  // On success path and query are views into target's characters, so the caller must keep that
  // string alive and unchanged while using them. On failure neither is written.
  if (target.empty()) return false;
  if (target[0] != '/') {
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos ||
        !(equalsIgnoreCase(target.substr(0, scheme), "http") ||
          equalsIgnoreCase(target.substr(0, scheme), "https"))) {
      return false;
    }
    const auto rest = target.substr(scheme + 3);
    const auto pathStart = rest.find_first_of("/?");
    target = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  const auto q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  return true;
}

// Whether the query has `name=1` (or `name=true`) among its parameters.
bool queryAsks(std::string_view query, std::string_view name) {
  // Parameters are compared as sent, without percent-decoding and with letter case respected. A
  // value that does not match does not end the search, so "portal=0&portal=1" counts as asked for.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // The length test comes first because it makes the index in the last test valid. Requiring "="
    // right after the name keeps "portalx=1" from matching "portal".
    if (param.size() > name.size() && param.starts_with(name) && param[name.size()] == '=') {
      const auto value = param.substr(name.size() + 1);
      if (value == "1" || value == "true") return true;
    }
  }
  return false;
}

}  // namespace

// The new value is appended, so a header that is replaced moves to the end of the order.
void Response::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

// The pointer refers into headers and may dangle after the next setHeader.
const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.first, name)) return &h.second;
  }
  return nullptr;
}

std::string cleanRequestPath(std::string_view path) {
  std::string out = common::cleanPath("/" + std::string(path));
  // Puts back the trailing slash of the request. The root is left out because it already ends in
  // one; otherwise "/" would become "//" and route would redirect it.
  if (out != "/" && !path.empty() && path.back() == '/') out += '/';
  return out;
}

// The wrapped handler runs only after a match, so a request with both a wrong token and a wrong
// method gets 401, not 405. The handlers share one token string through the pointer.
RouteHandler authorize(std::shared_ptr<const std::string> token, RouteHandler next) {
  return [token = std::move(token), next = std::move(next)](Request& req) -> Decision {
    const std::string_view got =
        req.authorization ? common::trimUnicodeSpace(*req.authorization) : "";
    std::string expected = "Bearer ";
    expected += *token;
    if (!constantTimeEquals(got, expected)) return emptyAnswer(401);
    return next(req);
  };
}

void ControlApi::setRequestObserver(std::function<void()> observer) {
  requestObserver_ = std::move(observer);
}

// These three make the file-local helpers callable from the other route files.
Decision answerNow(Response r) { return now(std::move(r)); }
Decision emptyAnswerNow(unsigned status) { return emptyAnswer(status); }
Decision proceedToBody() { return proceed(); }

// Routes are searched in the order registered and the first match wins, so a second handler for
// the same path would not be reached. The list has no lock, so registration must be finished
// before requests are routed on other threads.
void ControlApi::handle(std::string path, RouteHandler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

Decision ControlApi::route(Request request) const {
  std::string_view path;
  std::string_view query;
  // The 400, 301 and 404 answers, and the 200 to "OPTIONS *", come from here rather than from a
  // handler, so they are given without a token check.
  if (!splitTarget(request.target, path, query)) {
    if (request.target == "*" && request.method == "OPTIONS") return emptyAnswer(200);
    return badRequest();
  }
  // "/v1//wireguard/status?x=1" is sent to "/v1/wireguard/status?x=1". The query is added back
  // since cleaning saw only the path; a lone "?" with nothing after it is dropped.
  if (std::string cleaned = cleanRequestPath(path); cleaned != path) {
    if (!query.empty()) cleaned.append("?").append(query);
    return redirect(request, std::move(cleaned));
  }
  for (const auto& [routePath, handler] : routes_) {
    if (routePath != path) continue;
    Decision d = handler(request);
    // Immediate answers such as 401 or 405 are not reported, nor is a header-only pass that says
    // proceed. A request routed first by its header and then with its body therefore counts once,
    // before its job runs.
    if (requestObserver_ && (d.job || d.eventStream)) requestObserver_();
    return d;
  }
  return now(plainText(404, "404 page not found\n"));
}

Response ControlApi::serve(Request request) const {
  Decision d = route(std::move(request));
  if (d.immediate) return std::move(*d.immediate);
  if (d.eventStream) {
    Response r;
    r.setHeader("Content-Type", "text/event-stream");
    return r;
  }
  // Needs a request that is not headerOnly: a proceed decision has no job, and calling an empty
  // std::function throws std::bad_function_call.
  return d.job();
}

std::unique_ptr<ControlApi> newControlApi(TunnelService& service, std::string token,
                                          PortalHole* portal) {
  auto shared = std::make_shared<const std::string>(std::move(token));
  auto h = std::make_unique<ControlApi>();
  auto svc = &service;

  // Answers with the record of one service operation, called in the job.
  auto serviceRoute = [svc](std::string_view method, WireGuardStatus (TunnelService::*op)()) {
    return [svc, method, op](Request& req) -> Decision {
      // The method is checked before headerOnly, so a wrong one is refused without the body being
      // read. The other routes that check a method keep this order.
      if (req.method != method) return emptyAnswer(405);
      if (req.headerOnly) return proceed();
      return Decision{std::nullopt, [svc, op] {
                        Response r;
                        writeJSON(r, 200, (svc->*op)());
                        return r;
                      }};
    };
  };

  // Answers to any method, and without a job, so the request observer does not hear of health
  // checks.
  h->handle("/healthz", authorize(shared, [](Request& req) {
              if (req.headerOnly) return proceed();
              Response r;
              writeJSON(r, 200, OkObject{});
              return now(std::move(r));
            }));
  h->handle("/v1/wireguard/status", authorize(shared, [svc, portal](Request& req) -> Decision {
              if (req.method != "GET") return emptyAnswer(405);
              if (req.headerOnly) return proceed();
              std::string_view path;
              std::string_view query;
              splitTarget(req.target, path, query);
              // The query is a view into the request, which is gone by the time the job runs, so
              // what it asks for is worked out here and captured by value.
              const RecordExtras extras = extrasFromQuery(query);
              const bool withPortal = portal != nullptr && queryAsks(query, "portal");
              return Decision{std::nullopt, [svc, portal, extras, withPortal] {
                                Response r;
                                r.setHeader("Content-Type", "application/json");
                                r.body = encodeJSON(svc->status(), extras);
                                r.json = true;
                                // The record's members (the DNS report among them when
                                // asked for) stay as they are; the portal's comes last,
                                // only when asked for.
                                if (withPortal) {
                                  // The encoding ends in "}" and a line feed. Cutting both reopens
                                  // the object, so the portal member can follow after a comma
                                  // before the same two bytes are put back.
                                  r.body.erase(r.body.size() - 2);  // "}\n"
                                  r.body += "," + encodePortalMember(portal->view()) + "}\n";
                                }
                                return r;
                              }};
            }));
  h->handle("/v1/wireguard/config/import", authorize(shared, [svc](Request& req) -> Decision {
              if (req.method != "POST") return emptyAnswer(405);
              if (req.headerOnly) return proceed();
              auto decoded = decodeImportRequest(req.body);
              // A body that cannot be decoded is answered while routing, so the service is not
              // called for it.
              if (!decoded) {
                Response r;
                writeJSON(r, 400, ErrorObject{"invalid JSON body"});
                return now(std::move(r));
              }
              // The decoded body is moved into the job, which then owns the name and content it
              // passes on.
              return Decision{std::nullopt, [svc, body = std::move(*decoded)] {
                                Response r;
                                writeJSON(r, 200, svc->importConfig(body.name, body.content));
                                return r;
                              }};
            }));
  h->handle("/v1/wireguard/connect",
            authorize(shared, serviceRoute("POST", &TunnelService::connect)));
  // Just one of the two disconnect routes is registered, depending on whether there is a portal.
  if (portal == nullptr) {
    h->handle("/v1/wireguard/disconnect",
              authorize(shared, serviceRoute("POST", &TunnelService::disconnect)));
  } else {
    // The kill switch goes with the tunnel, and the hole with it.
    h->handle("/v1/wireguard/disconnect",
              authorize(shared, [svc, portal](Request& req) -> Decision {
                if (req.method != "POST") return emptyAnswer(405);
                if (req.headerOnly) return proceed();
                return Decision{std::nullopt, [svc, portal] {
                                  Response r;
                                  writeJSON(r, 200, svc->disconnect());
                                  // Closed after the disconnect has returned, whatever record it
                                  // gave.
                                  portal->close("disconnect");
                                  return r;
                                }};
              }));
  }
  // Only marks the request as a stream; no response is built here, and serve supplies the header
  // when it is used instead of the server.
  h->handle("/v1/wireguard/events", authorize(shared, [](Request& req) -> Decision {
              if (req.method != "GET") return emptyAnswer(405);
              if (req.headerOnly) return proceed();
              Decision d;
              d.eventStream = true;
              return d;
            }));
  addLibraryRoutes(*h, service, shared);
  return h;
}

}  // namespace vantelmoor::daemon
