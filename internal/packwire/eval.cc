#include "internal/packwire/eval.h"

#include <string.h>

#include <algorithm>

#include "internal/textfmt/space.h"

namespace tovra::packwire {
namespace {

constexpr std::string_view kDynTag = "command_words:dyn";
constexpr std::string_view kDynRecordedTag = "command_words:dyn-recorded:args_any";

// The last element of a non-empty path, trailing slashes ignored; "/" stays "/".
std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// glibc's memmem (two-way) instead of a first-byte scan with a compare at
// every hit, which the many needles of a pack over one haystack would pay.
bool Contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

template <class F>
bool AnyPathPattern(std::span<const std::string> patterns, std::span<const std::string> paths_lc,
                    std::string_view home_lc, F&& fits) {
  std::string expanded;
  for (const std::string& pattern : patterns) {
    expanded.clear();
    ExpandHomeInto(pattern, home_lc, expanded);
    std::string normalized;
    const bool normal = PathIsNormal(expanded);
    if (!normal) normalized = NormalizePath(expanded);
    const std::string_view p = normal ? std::string_view(expanded) : std::string_view(normalized);
    if (p.empty()) continue;
    for (const std::string& path : paths_lc) {
      if (fits(std::string_view(path), std::string_view(p))) return true;
    }
  }
  return false;
}

// AnySubstr over command_lc or args_lc, with the context's pair filter.
bool AnySubstrInCommand(std::span<const std::string> needles, std::string_view haystack_lc, const MatchContext& ctx) {
  for (const std::string& n : needles) {
    if (n.empty()) continue;
    std::string lowered;
    const bool lower = std::any_of(n.begin(), n.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80) != 0; });
    if (lower) lowered = LowerText(n);
    const std::string_view needle = lower ? std::string_view(lowered) : std::string_view(n);
    if (ctx.MayHoldInCommand(needle) && Contains(haystack_lc, needle)) return true;
  }
  return false;
}

// Appends the rule's tags to tags (which the caller clears); false when the
// rule does not match.
bool MatchRuleInto(const Match& m, const MatchContext& ctx, std::vector<std::string>& tags) {
  if (IsEmpty(m)) return false;
  if (!m.tools.empty()) {
    if (ctx.is_exec || !AnyGlob(m.tools, ctx.tool_name)) return false;
    tags.emplace_back("tool");
  }
  if (!m.tool_types.empty()) {
    if (ctx.is_exec) return false;
    const bool exact = std::any_of(m.tool_types.begin(), m.tool_types.end(), [&](const std::string& t) {
      return std::find(ctx.tool_types.begin(), ctx.tool_types.end(), t) != ctx.tool_types.end();
    });
    if (exact) {
      tags.emplace_back("tool_type");
    } else if (ctx.tool_types.size() == 1 && ctx.tool_types[0] == "unclassified" &&
               std::find(m.tool_types.begin(), m.tool_types.end(), "mcp") != m.tool_types.end()) {
      tags.emplace_back("tool_type:unclassified");
    } else {
      return false;
    }
  }
  const bool input_only = !m.tool_types.empty() &&
                          std::find(m.tool_types.begin(), m.tool_types.end(), "cli") == m.tool_types.end();
  const std::string_view command_hay = input_only ? ctx.input_only_lc : ctx.command_lc;
  const std::string_view args_hay = input_only ? ctx.input_only_lc : ctx.args_lc;
  if (!m.command_contains.empty()) {
    if (input_only ? !AnySubstr(m.command_contains, command_hay)
                   : !AnySubstrInCommand(m.command_contains, command_hay, ctx)) {
      return false;
    }
    tags.emplace_back("command_contains");
  }
  if (!m.path_prefixes.empty()) {
    if (!AnyPathPrefix(m.path_prefixes, ctx.paths_lc, ctx.home_lc)) return false;
    tags.emplace_back("path_prefix");
  }
  if (!m.path_suffixes.empty()) {
    if (!AnyPathSuffix(m.path_suffixes, ctx.paths_lc, ctx.home_lc)) return false;
    tags.emplace_back("path_suffix");
  }
  if (!m.url_host_suffixes.empty()) {
    if (!AnyHostSuffix(m.url_host_suffixes, ctx.url_hosts_lc)) return false;
    tags.emplace_back("url_host_suffix");
  }
  if (!m.arg_contains.empty()) {
    if (input_only ? !AnySubstr(m.arg_contains, args_hay) : !AnySubstrInCommand(m.arg_contains, args_hay, ctx)) {
      return false;
    }
    tags.emplace_back("arg_contains");
  }
  bool identity_matched = false;
  if (!m.exec_identities.empty()) {
    switch (DecideExecIdentity(m.exec_identities, ctx.is_exec, ctx.exec_identity)) {
      case IdentityDecision::kMatched:
        tags.emplace_back("exec_identity");
        identity_matched = true;
        break;
      case IdentityDecision::kRefused:
        return false;
      case IdentityDecision::kNotDecided:
        break;
    }
  }
  if (!m.exec_argv_tokens.empty()) {
    // The tokens belong to the argument-vector evaluator; here they only
    // keep the rule off exec events and off hook events that carry an
    // identity.
    if (ctx.is_exec || ctx.exec_identity.Supplied()) return false;
  }
  if (!m.exec_binaries.empty() && !identity_matched) {
    if (!AnyExecBinary(m.exec_binaries, ctx.exec_path, ctx.exec_script)) return false;
    tags.emplace_back("exec_binary");
  }
  if (!m.exec_argv_contains.empty()) {
    if (!AnyExactSubstr(m.exec_argv_contains, ctx.argv_joined)) return false;
    tags.emplace_back("exec_argv_contains");
  }
  if (!m.net_host_suffixes.empty()) {
    if (ctx.net_host_lc.empty()) return false;
    if (!AnyHostSuffix(m.net_host_suffixes, std::span<const std::string>(&ctx.net_host_lc, 1))) return false;
    tags.emplace_back("net_host_suffix");
  }
  if (!MatchWordKinds(tags, m, ctx)) return false;
  return !tags.empty();
}

}  // namespace

EvalResult EvaluateContext(const Pack& pack, const MatchContext& ctx, std::string_view agent_tier, Time now) {
  EvalResult r;
  r.mode = NormalizeMode(pack.mode);
  r.serial = pack.serial;
  r.expired = Expired(pack, now);
  r.evaluated_at = now;
  std::vector<std::string> tags;
  for (const Rule& rule : pack.rules) {
    if (!AppliesToTier(rule, agent_tier)) continue;
    tags.clear();
    if (!MatchRuleInto(rule.match, ctx, tags)) continue;
    std::vector<std::string> recorded = RecordUnreadableArgs(tags, rule, ctx);
    Finding f;
    f.rule_id = rule.id;
    f.family = Family(rule.id);
    f.title = rule.title;
    f.disposition = WordsCapped(rule.disposition, recorded);
    f.reason = ReasonFor(recorded, rule, ctx);
    f.matched_on = std::move(recorded);
    f.controls = rule.controls;
    f.origin = rule.origin;
    f.inherited = rule.Inherited();
    f.rule_mode = rule.mode;
    if (Severity(f.disposition) > Severity(r.verdict)) r.verdict = f.disposition;
    r.findings.push_back(std::move(f));
  }
  // Stable: rules that share an id keep the pack's order, so one pack and
  // one event always give one result.
  std::stable_sort(r.findings.begin(), r.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.rule_id < b.rule_id; });
  return r;
}

namespace {

// Whether some rule looks at the hosts an action names: host selectors, and
// tool types (whose "web" and "unclassified" depend on them).
bool ReadsHosts(const Pack& pack) {
  return std::any_of(pack.rules.begin(), pack.rules.end(), [](const Rule& r) {
    return !r.match.url_host_suffixes.empty() || !r.match.tool_types.empty();
  });
}

EvalResult EvaluateWith(const Pack& pack, const Event& event, Time now, const HostSource& hosts) {
  return EvaluateContext(pack, NewMatchContext(event, hosts, ReadsHosts(pack)), event.agent_tier, now);
}

}  // namespace

Mode NormalizeMode(std::string_view mode) {
  return mode == kModeEnforce ? Mode(kModeEnforce) : Mode(kModeShadow);
}

bool Expired(const Pack& pack, Time now) { return pack.not_after.has_value() && now > *pack.not_after; }

EvalResult Evaluate(const Pack& pack, const Event& event, Time now) {
  return EvaluateWith(pack, event, now, DefaultHostSource());
}

EvalResult Evaluate(const Pack& pack, const Event& event, Time now, const HostSource& hosts) {
  return EvaluateWith(pack, event, now, hosts);
}

EnforceGate ResultGate(const EvalResult& result) { return {result.mode == kModeEnforce, result.expired}; }

EnforceGate FindingGate(const EvalResult& result, const Finding& finding) {
  if (finding.inherited) return {finding.rule_mode == kModeEnforce, result.expired};
  return ResultGate(result);
}

std::string Family(std::string_view rule_id) {
  const std::size_t at = rule_id.find_first_of(".:");
  if (at == std::string_view::npos || at == 0) return std::string(rule_id);
  return std::string(rule_id.substr(0, at));
}

bool IsEmpty(const Match& m) {
  return m.tools.empty() && m.command_contains.empty() && m.path_prefixes.empty() && m.path_suffixes.empty() &&
         m.url_host_suffixes.empty() && m.arg_contains.empty() && m.exec_binaries.empty() &&
         m.exec_argv_contains.empty() && m.net_host_suffixes.empty() && m.command_words.empty() &&
         m.tool_types.empty() && m.pipeline.empty() && m.exec_identities.empty() && m.exec_argv_tokens.empty();
}

std::vector<std::string> MatchRule(const Match& match, const MatchContext& ctx) {
  std::vector<std::string> tags;
  if (!MatchRuleInto(match, ctx, tags)) tags.clear();
  return tags;
}

bool AppliesToTier(const Rule& rule, std::string_view agent_tier) {
  if (agent_tier.empty() || rule.applies_to.empty()) return true;
  return std::find(rule.applies_to.begin(), rule.applies_to.end(), agent_tier) != rule.applies_to.end();
}

bool DynArgumentIsTheOnlyEscalation(std::span<const std::string> tags, const Match& match, const MatchContext& ctx) {
  if (!match.pipeline.empty()) return false;
  if (ctx.words_status != "ok" || !ctx.shell_opaque.empty()) return false;
  bool dyn = false;
  for (const std::string& t : tags) {
    if (t == kDynTag) {
      dyn = true;
    } else if (t.starts_with("command_words:") || t.starts_with("pipeline:") || t == "tool_type:unclassified") {
      return false;
    }
  }
  if (!dyn) return false;
  for (const hookwire::CommandWord& w : ctx.words) {
    for (const WordPattern& c : match.command_words) {
      if (ClauseMatch(c, w).outcome != WordOutcome::kMaybe) continue;
      const bool only_any = c.args_all.empty() && c.args_none.empty() && c.args_seq.empty() && c.arg_binds.empty() &&
                            c.env_binds.empty();
      if (!only_any || w.prog == kDynArg) return false;
    }
  }
  return true;
}

std::vector<std::string> RecordUnreadableArgs(std::vector<std::string> tags, const Rule& rule,
                                              const MatchContext& ctx) {
  if (rule.unreadable_args != "record" || rule.disposition == kDispositionWouldBlock ||
      !DynArgumentIsTheOnlyEscalation(tags, rule.match, ctx)) {
    return tags;
  }
  for (std::string& t : tags) {
    if (t == kDynTag) t = kDynRecordedTag;
  }
  return tags;
}

std::string ReasonFor(std::span<const std::string> tags, const Rule& rule, const MatchContext& ctx) {
  std::string out = rule.title;
  for (const std::string& t : tags) {
    if (t == "tool") {
      out.append(" [tool=").append(ctx.tool_name).append("]");
    } else if (t == "tool_type" || t == "tool_type:unclassified") {
      out.append(" [tool_types=");
      for (std::size_t i = 0; i < ctx.tool_types.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(ctx.tool_types[i]);
      }
      out.append("]");
    } else if (t == "exec_binary") {
      out.append(" [exec=").append(ctx.exec_path).append("]");
    } else if (t == "path_prefix" || t == "path_suffix") {
      if (!ctx.first_path.empty()) out.append(" [path=").append(ctx.first_path).append("]");
    } else if (t == "command_words") {
      const LiteralWordHit hit = FirstLiteralWordHit(rule.match.command_words, ctx);
      if (hit.found) {
        out.append(" [words=").append(WordHead(*hit.word)).append("] [token=").append(hit.token).append("]");
      }
    } else if (t == "net_host_suffix") {
      out.append(" [net_host=").append(ctx.net_host_lc).append("]");
    } else if (t == "url_host_suffix") {
      if (!ctx.url_hosts_lc.empty()) out.append(" [host=").append(ctx.url_hosts_lc.front()).append("]");
    }
  }
  return out;
}

namespace {

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool HasUpperOrNonASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80) != 0; });
}

// The glob run over texts already in lower case, or over ASCII texts
// compared by their lower case (which is then the same thing).
template <bool kFoldASCII>
bool GlobRun(std::string_view g, std::string_view s) {
  const auto fold = [](char c) { return kFoldASCII ? LowerASCII(c) : c; };
  std::size_t gi = 0;
  std::size_t si = 0;
  std::size_t star_g = std::string::npos;
  std::size_t star_s = 0;
  while (si < s.size()) {
    if (gi < g.size() && g[gi] == '*') {
      star_g = ++gi;
      star_s = si;
      continue;
    }
    if (gi < g.size() && (g[gi] == '?' || fold(g[gi]) == fold(s[si]))) {
      ++gi;
      ++si;
      continue;
    }
    if (star_g == std::string::npos) return false;
    si = ++star_s;
    gi = star_g;
  }
  while (gi < g.size() && g[gi] == '*') ++gi;
  return gi == g.size();
}

}  // namespace

bool GlobMatch(std::string_view glob, std::string_view text) {
  if (IsASCII(glob) && IsASCII(text)) return GlobRun<true>(glob, text);
  return GlobRun<false>(LowerText(glob), LowerText(text));
}

bool AnyGlob(std::span<const std::string> globs, std::string_view text) {
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return GlobMatch(g, text); });
}

bool AnySubstr(std::span<const std::string> needles, std::string_view haystack_lc) {
  for (const std::string& n : needles) {
    if (n.empty()) continue;
    if (!HasUpperOrNonASCII(n)) {
      if (Contains(haystack_lc, n)) return true;
      continue;
    }
    if (Contains(haystack_lc, LowerText(n))) return true;
  }
  return false;
}

bool AnyExactSubstr(std::span<const std::string> needles, std::string_view haystack) {
  return std::any_of(needles.begin(), needles.end(), [&](const std::string& n) {
    return !n.empty() && Contains(haystack, n);
  });
}

std::string ExpandHome(std::string_view pattern, std::string_view home) {
  std::string out;
  ExpandHomeInto(pattern, home, out);
  return out;
}

void ExpandHomeInto(std::string_view pattern, std::string_view home, std::string& out) {
  if (!home.empty()) {
    const auto after = [&](std::string_view lead) {
      return pattern.size() > lead.size() && pattern.starts_with(lead) &&
             (pattern[lead.size()] == '/' || pattern[lead.size()] == '\\');
    };
    for (const std::string_view lead : {std::string_view("~"), std::string_view("$HOME"), std::string_view("${HOME}")}) {
      if (after(lead)) {
        out.append(home).append(pattern.substr(lead.size()));
        return;
      }
    }
  }
  out.append(pattern);
}

bool AnyPathPrefix(std::span<const std::string> patterns, std::span<const std::string> paths_lc,
                   std::string_view home_lc) {
  return AnyPathPattern(patterns, paths_lc, home_lc,
                        [](std::string_view path, std::string_view p) { return path.starts_with(p); });
}

bool AnyPathSuffix(std::span<const std::string> patterns, std::span<const std::string> paths_lc,
                   std::string_view home_lc) {
  return AnyPathPattern(patterns, paths_lc, home_lc,
                        [](std::string_view path, std::string_view p) { return path.ends_with(p); });
}

bool AnyHostSuffix(std::span<const std::string> suffixes, std::span<const std::string> hosts_lc) {
  for (const std::string& raw : suffixes) {
    std::string_view trimmed = textfmt::TrimSpace(raw);
    if (trimmed.starts_with('.')) trimmed.remove_prefix(1);
    const std::string s = LowerText(trimmed);
    if (s.empty()) continue;
    for (const std::string& h : hosts_lc) {
      if (h == s) return true;
      if (h.size() > s.size() && h.ends_with(s) && h[h.size() - s.size() - 1] == '.') return true;
    }
  }
  return false;
}

bool AnyExecBinary(std::span<const std::string> names, std::string_view exec_path, std::string_view exec_script) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    const bool whole = name.find('/') != std::string::npos;
    for (const std::string_view target : {exec_path, exec_script}) {
      if (target.empty()) continue;
      if (whole ? target == name : LastElement(target) == name) return true;
    }
  }
  return false;
}

}  // namespace tovra::packwire
