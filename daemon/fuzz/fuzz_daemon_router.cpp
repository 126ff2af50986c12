// Fuzzes the router and the token check with arbitrary targets, methods and
// Authorization values: no crash, every redirect leads to a clean path that
// routes without another redirect, and only a correct token reaches a route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handler.h"

using namespace vantelmoor::daemon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const daemonHandler* handler = [] {
    auto* h = new daemonHandler;
    auto token = std::make_shared<const std::string>("tok");
    for (const char* path : {"/healthz", "/v1/wireguard/status"}) {
      h->handle(path, authorize(token, [](Request&) {
                  Response r;
                  writeJSON(r, 200, okObject{});
                  return Decision{std::move(r), {}};
                }));
    }
    return h;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto next = [&in] {
    const auto cut = in.find('\n');
    std::string part(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
    return part;
  };
  Request req;
  req.method = next();
  req.target = next();
  req.authorization = next();
  req.body = std::string(in);
  const std::string auth = *req.authorization;
  Response r = handler->serve(req);
  if (r.status == 301) {
    const std::string* location = r.header("Location");
    if (location == nullptr || location->empty() || (*location)[0] != '/') std::abort();
    const std::string path = location->substr(0, location->find('?'));
    if (cleanRequestPath(path) != path) std::abort();
    Request again = req;
    again.target = *location;
    if (handler->serve(again).status == 301) std::abort();
  }
  if (r.status == 200 && r.body == "{\"ok\":true}\n" &&
      auth.find("Bearer tok") == std::string::npos) {
    std::abort();
  }
  return 0;
}
