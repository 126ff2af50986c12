/*
 * Builds the nftables rules for a tunnel with a default route and runs nft commands inside this
 * process through libnftables. The script is plain text for one address family, so a caller
 * covering both builds it twice. Each run gets its own context, which buffers messages so that
 * they can be returned instead of printed.
 */
#include "nft_batch.h"

#include <nftables/libnftables.h>

#include <memory>

namespace vantelmoor::linuxhelper {

namespace {

struct ContextDeleter {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, ContextDeleter>;

// A context whose output and errors are kept in memory, not printed.
Context quietContext() {
  // Null when the context cannot be created; both callers test for that.
  Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (ctx) {
    nft_ctx_buffer_output(ctx.get());
    nft_ctx_buffer_error(ctx.get());
  }
  return ctx;
}

std::string firstLine(const char* text) {
  if (text == nullptr) return "";
  std::string s(text);
  s = s.substr(0, s.find('\n'));
  // "Error: " has seven characters, so "Error: syntax error" becomes "syntax error" and fits into
  // the caller's sentence.
  if (s.starts_with("Error: ")) s = s.substr(7);
  return s;
}

}  // namespace

std::string defaultRouteNftScript(const std::string& tunnel, bool v6, std::uint32_t mark,
                                  const std::vector<IpPrefix>& addresses) {
  const std::string pf = v6 ? "ip6" : "ip";
  const std::string table = pf + " wg-quick-" + tunnel;
  std::string s;
  // Adding a table or chain that already exists is no error in nft, whereas add rule appends each
  // time.
  s += "add table " + table + "\n";
  s += "add chain " + table + " preraw { type filter hook prerouting priority -300; }\n";
  s += "add chain " + table + " premangle { type filter hook prerouting priority -150; }\n";
  s += "add chain " + table + " postmangle { type filter hook postrouting priority -150; }\n";
  for (const auto& address : addresses) {
    auto text = address.text();
    text = text.substr(0, text.find('/'));
    s += "add rule " + table + " preraw iifname != \"" + tunnel + "\" " + pf + " daddr " + text +
         " fib saddr type != local drop\n";
  }
  s += "add rule " + table + " postmangle meta l4proto udp mark " + std::to_string(mark) +
       " ct mark set mark \n";
  s += "add rule " + table + " premangle meta l4proto udp meta mark set ct mark \n";
  return s;
}

std::optional<std::string> runNftScript(const std::string& script) {
  Context ctx = quietContext();
  if (!ctx) return std::string("Failed to set up nftables: out of memory");
  if (nft_run_cmd_from_buffer(ctx.get(), script.c_str()) != 0) {
    // Copied into a string because the error buffer belongs to the context and goes with it.
    const std::string line = firstLine(nft_ctx_get_error_buffer(ctx.get()));
    return "nftables refused the tunnel's rules" + (line.empty() ? "" : ": " + line);
  }
  return std::nullopt;
}

void deleteDefaultRouteTables(const std::string& tunnel) {
  Context ctx = quietContext();
  if (!ctx) return;
  // One command each: a batch would stop at the family that has none.
  for (const char* pf : {"ip", "ip6"}) {
    const std::string command = std::string("delete table ") + pf + " wg-quick-" + tunnel;
    // The result is ignored on purpose, as a family without a table makes its command fail.
    nft_run_cmd_from_buffer(ctx.get(), command.c_str());
  }
}

}  // namespace vantelmoor::linuxhelper
