#include "internal/packwire/kernel.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/json/writer.h"
#include "internal/packwire/context.h"
#include "internal/textfmt/space.h"

namespace tovra::packwire {
namespace {

constexpr std::string_view kBroadHomeFolders[] = {"library", ".cache", "caches", "documents"};
constexpr std::string_view kSelfSegments[] = {"tovra", ".tovra", "tovraagent.app"};
constexpr std::string_view kSystemPrefixes[] = {"/system/", "/library/", "/private/var/", "/var/",
                                                "/dev/",    "/tmp/",     "/private/tmp/", "/usr/",
                                                "/bin/",    "/sbin/",    "/cores/",       "/volumes/"};
constexpr std::string_view kSelfPaths[] = {"/etc/tovra/",
                                           "/private/etc/tovra/",
                                           "/var/lib/tovra/",
                                           "/private/var/lib/tovra/",
                                           "/var/log/tovra/",
                                           "/private/var/log/tovra/",
                                           "/usr/local/bin/tovra",
                                           "/library/application support/tovra/",
                                           "/applications/tovraagent.app/"};

template <std::size_t N>
bool In(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

bool AnySelfSegment(std::string_view normalized) {
  for (const std::string& seg : KernelSegments(normalized)) {
    if (In(kSelfSegments, seg)) return true;
  }
  return false;
}

std::string WithSlash(std::string_view s) {
  std::string out(s);
  if (!out.ends_with('/')) out.push_back('/');
  return out;
}

constexpr std::size_t kListCap = 20;

}  // namespace

KernelKinds KernelKindsOf(const Match& m) {
  KernelKinds k;
  k.tool = !m.tools.empty();
  k.arg = !m.arg_contains.empty();
  k.command = !m.command_contains.empty();
  k.url_host = !m.url_host_suffixes.empty();
  k.words = !m.command_words.empty() || !m.pipeline.empty();
  k.tool_type = !m.tool_types.empty();
  k.path = !m.path_prefixes.empty() || !m.path_suffixes.empty();
  k.exec_binary = !m.exec_binaries.empty() || !m.exec_identities.empty();
  k.exec_argv = !m.exec_argv_contains.empty() || !m.exec_argv_tokens.empty();
  k.exec = k.exec_binary || k.exec_argv;
  k.net_host = !m.net_host_suffixes.empty();
  return k;
}

std::string KernelNormalize(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  s = LowerText(textfmt::TrimSpace(s));
  if (s.size() > 2 && s[0] >= 'a' && s[0] <= 'z' && s[1] == ':' && s[2] == '/') s.erase(0, 2);
  return s;
}

std::vector<std::string> KernelSegments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t slash = text.find('/', from);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > from) out.emplace_back(text.substr(from, end - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

bool KernelSuffixAnchorable(std::string_view suffix) {
  const std::string n = KernelNormalize(suffix);
  const std::size_t last = n.rfind('/');
  return last != std::string::npos && last != 0 && last + 1 != n.size();
}

bool KernelHasTraversalSegment(std::string_view pattern) {
  for (const std::string& seg : KernelSegments(KernelNormalize(pattern))) {
    if (seg == "." || seg == "..") return true;
  }
  return false;
}

bool KernelSelectorTooBroad(std::string_view selector) {
  const std::string s = KernelNormalize(selector);
  if (s.empty() || s == "/") return true;
  if (!s.starts_with('/') && !s.starts_with('~')) return true;
  std::string_view rest;
  bool home = false;
  if (s == "~") {
    home = true;
  } else if (s.starts_with("~/")) {
    home = true;
    rest = std::string_view(s).substr(2);
  } else if (s == "/users" || s == "/home") {
    return true;
  } else if (s.starts_with("/users/") || s.starts_with("/home/")) {
    const std::string_view after = std::string_view(s).substr(s.find('/', 1) + 1);
    const std::size_t slash = after.find('/');
    const std::string_view user = after.substr(0, slash);
    if (user.empty()) return true;
    home = true;
    rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash + 1);
  }
  if (home) {
    const std::vector<std::string> segs = KernelSegments(rest);
    if (segs.empty()) return true;
    return In(kBroadHomeFolders, segs.front());
  }
  for (std::string_view p : kSystemPrefixes) {
    if (s.starts_with(p) || s == p.substr(0, p.size() - 1)) return true;
  }
  return KernelSegments(s).size() < 2;
}

bool KernelSelectorTouchesTovra(std::string_view selector) {
  const std::string s = KernelNormalize(selector);
  if (s.empty()) return false;
  if (AnySelfSegment(s)) return true;
  const std::string sel = WithSlash(s);
  for (std::string_view p : kSelfPaths) {
    const std::string self = WithSlash(p);
    if (sel.starts_with(self) || self.starts_with(sel)) return true;
  }
  return false;
}

bool KernelSuffixTouchesTovra(std::string_view suffix) { return AnySelfSegment(KernelNormalize(suffix)); }

KernelLowering KernelLowerable(const Rule& rule) {
  const Match& m = rule.match;
  const KernelKinds k = KernelKindsOf(m);
  KernelLowering out;
  std::vector<std::string>& r = out.reasons;
  if (rule.disposition != kDispositionWouldBlock) r.emplace_back("disposition_not_block");
  if (k.tool) r.emplace_back("tools");
  if (k.arg) r.emplace_back("arg_contains");
  if (k.command) r.emplace_back("command_contains");
  if (k.url_host) r.emplace_back("url_host_suffixes");
  if (!k.path) {
    r.emplace_back("no_path_matcher");
  } else {
    if (m.path_prefixes.empty() &&
        std::any_of(m.path_suffixes.begin(), m.path_suffixes.end(),
                    [](const std::string& s) { return !KernelSuffixAnchorable(s); })) {
      r.emplace_back("unanchorable_suffix");
    }
    const auto traversal = [](const std::string& p) { return KernelHasTraversalSegment(p); };
    if (std::any_of(m.path_prefixes.begin(), m.path_prefixes.end(), traversal) ||
        std::any_of(m.path_suffixes.begin(), m.path_suffixes.end(), traversal)) {
      r.emplace_back("unresolved_path");
    }
    std::vector<std::string> selectors;
    if (!m.path_prefixes.empty()) {
      selectors = m.path_prefixes;
    } else {
      for (const std::string& s : m.path_suffixes) {
        if (!KernelSuffixAnchorable(s)) continue;
        const std::string n = KernelNormalize(s);
        selectors.push_back(n);
        selectors.push_back("~" + n);
      }
    }
    if (std::any_of(selectors.begin(), selectors.end(),
                    [](const std::string& s) { return KernelSelectorTooBroad(s); })) {
      r.emplace_back("selector_too_broad");
    }
    const bool self = std::any_of(selectors.begin(), selectors.end(),
                                  [](const std::string& s) { return KernelSelectorTouchesTovra(s); }) ||
                      (m.path_prefixes.empty() && std::any_of(m.path_suffixes.begin(), m.path_suffixes.end(),
                                                              [](const std::string& s) {
                                                                return KernelSuffixTouchesTovra(s);
                                                              }));
    if (self) r.emplace_back("self_path");
  }
  if (k.exec) r.emplace_back("exec_matcher");
  if (k.ArgvWithoutBinary()) r.emplace_back("argv_without_binary");
  if (k.net_host) r.emplace_back("net_host_suffixes");
  if (k.HookOnly()) r.emplace_back("hook_only_matcher");
  if (k.words) r.emplace_back("command_words");
  if (k.tool_type) r.emplace_back("tool_types");
  out.lowerable = r.empty();
  return out;
}

void CutToTwenty(std::vector<std::string>& entries) {
  if (entries.size() <= kListCap) return;
  const std::size_t cut = entries.size() - kListCap;
  entries.resize(kListCap);
  entries.push_back(fmt::format("(+{} more)", cut));
}

KernelSelfTestResult KernelSelfTest(const Pack& pack) {
  KernelSelfTestResult out;
  for (const Rule& rule : pack.rules) {
    if (rule.disposition != kDispositionWouldBlock) continue;
    ++out.blocking;
    const KernelLowering l = KernelLowerable(rule);
    if (l.lowerable) {
      ++out.lowered;
      continue;
    }
    ++out.refused_count;
    std::string entry = rule.id + ": ";
    for (std::size_t i = 0; i < l.reasons.size(); ++i) {
      if (i > 0) entry.push_back(',');
      entry += l.reasons[i];
    }
    out.refused.push_back(std::move(entry));
  }
  std::sort(out.refused.begin(), out.refused.end());
  CutToTwenty(out.refused);
  return out;
}

Verdict KernelSelfTestResult::GetVerdict() const {
  if (blocking == 0) return Verdict(kVerdictNoRules);
  if (lowered == 0) return Verdict(kVerdictNoneLive);
  if (refused_count <= 0) return Verdict(kVerdictArmed);
  return Verdict(kVerdictPartial);
}

std::string KernelSelfTestResult::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  w.IntField("blocking", blocking);
  w.IntField("lowered", lowered);
  w.IntField("refused_count", refused_count);
  if (!refused.empty()) {
    w.Key("refused");
    w.BeginArray();
    for (const std::string& r : refused) w.String(r);
    w.EndArray();
  }
  w.EndObject();
  return w.Finish().value_or("");
}

}  // namespace tovra::packwire
