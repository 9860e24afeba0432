#include "internal/packwire/needle.h"

#include <functional>
#include <span>
#include <vector>

#include "internal/packwire/eval.h"

namespace tovra::packwire {

NeedleResult Needle(const Match& match, const Event& event) {
  const MatchContext ctx = NewMatchContext(event);
  if (MatchRule(match, ctx).empty()) return {};
  using Single = std::function<bool(std::span<const std::string>)>;
  const std::span<const std::string> net_host(&ctx.net_host_lc, ctx.net_host_lc.empty() ? 0 : 1);
  const struct {
    std::string_view kind;
    const std::vector<std::string>& patterns;
    Single holds;
  } lanes[] = {
      {"command_contains", match.command_contains, [&](auto one) { return AnySubstr(one, ctx.command_lc); }},
      {"arg_contains", match.arg_contains, [&](auto one) { return AnySubstr(one, ctx.args_lc); }},
      {"exec_argv_contains", match.exec_argv_contains,
       [&](auto one) { return AnyExactSubstr(one, ctx.argv_joined); }},
      {"path_prefix", match.path_prefixes, [&](auto one) { return AnyPathPrefix(one, ctx.paths_lc, ctx.home_lc); }},
      {"path_suffix", match.path_suffixes, [&](auto one) { return AnyPathSuffix(one, ctx.paths_lc, ctx.home_lc); }},
      {"url_host_suffix", match.url_host_suffixes, [&](auto one) { return AnyHostSuffix(one, ctx.url_hosts_lc); }},
      {"exec_binary", match.exec_binaries,
       [&](auto one) { return AnyExecBinary(one, ctx.exec_path, ctx.exec_script); }},
      {"net_host_suffix", match.net_host_suffixes,
       [&](auto one) { return !net_host.empty() && AnyHostSuffix(one, net_host); }},
  };
  for (const auto& lane : lanes) {
    for (const std::string& p : lane.patterns) {
      if (p.empty()) continue;
      if (lane.holds(std::span<const std::string>(&p, 1))) return {std::string(lane.kind), p, true};
    }
  }
  return {"tool", "", true};
}

}  // namespace tovra::packwire
