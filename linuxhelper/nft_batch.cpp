#include "nft_batch.h"

#include <nftables/libnftables.h>

#include <memory>

#include "process.h"

namespace vantelmoor::linuxhelper {

namespace {

struct ContextDeleter {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, ContextDeleter>;

// The process's one libnftables context (and with it one netlink socket),
// freed at exit. Closing an nftables socket waits until the kernel has
// released what the earlier transactions deleted (its destroy work's RCU
// grace period, tens of milliseconds): with the socket closed only at exit,
// that wait runs alongside whatever the helper does after a delete instead
// of before it. Output and errors are kept in memory, not printed. Nothing
// when libnftables could not make one.
nft_ctx* sharedContext() {
  static const Context kContext = [] {
    Context made(nft_ctx_new(NFT_CTX_DEFAULT));
    if (made) {
      nft_ctx_buffer_output(made.get());
      nft_ctx_buffer_error(made.get());
    }
    return made;
  }();
  return kContext.get();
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

// Runs `script` in `ctx`: nothing, or nftables' first error line (empty when
// it gave none). Both buffers are drained, so each run reads only its own.
std::optional<std::string> run(nft_ctx* ctx, const std::string& script) {
  const bool ok = nft_run_cmd_from_buffer(ctx, script.c_str()) == 0;
  // libnftables opens (and after an overrun reopens) its socket without
  // close-on-exec; a child (wireguard-go outlives the helper) must not
  // inherit it.
  closeInheritedDescriptorsOnExec();
  nft_ctx_get_output_buffer(ctx);
  std::string error = firstLine(nft_ctx_get_error_buffer(ctx));
  if (ok) return std::nullopt;
  return error;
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
  nft_ctx* ctx = sharedContext();
  if (ctx == nullptr) return std::string("Failed to set up nftables: out of memory");
  if (auto line = run(ctx, script)) {
    return "nftables refused the tunnel's rules" + (line->empty() ? "" : ": " + *line);
  }
  return std::nullopt;
}

std::optional<std::string> deleteTables(const std::vector<NftTable>& tables) {
  nft_ctx* ctx = sharedContext();
  if (ctx == nullptr) return std::string("Failed to set up nftables: out of memory");
  // Only the tables that are there are deleted: the delete of a missing
  // table fails the whole transaction, and the kernel's undo of a failed
  // transaction waits for an RCU grace period (tens of milliseconds, paid
  // twice per connect and per disconnect for tables they had not made).
  // Listing one is no transaction.
  std::string script;
  for (const auto& t : tables) {
    const std::string table = t.family + " " + t.name;
    if (!run(ctx, "list table " + table)) script += "delete table " + table + "\n";
  }
  if (script.empty()) return std::nullopt;
  auto error = run(ctx, script);
  if (!error) return std::nullopt;
  // One went meanwhile (or another refused): those still there, one by one.
  std::optional<std::string> problem;
  for (const auto& t : tables) {
    const std::string table = t.family + " " + t.name;
    if (run(ctx, "list table " + table)) continue;
    if (auto again = run(ctx, "delete table " + table); again && !problem) {
      problem = "nftables did not delete table " + table + (again->empty() ? "" : ": " + *again);
    }
  }
  return problem;
}

void deleteDefaultRouteTables(const std::string& tunnel) {
  deleteTables({{"ip", "wg-quick-" + tunnel}, {"ip6", "wg-quick-" + tunnel}});
}

}  // namespace vantelmoor::linuxhelper
