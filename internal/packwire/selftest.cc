#include "internal/packwire/selftest.h"

#include <algorithm>

#include "internal/json/writer.h"
#include "internal/packwire/eval.h"
#include "internal/packwire/tiers.h"
#include "internal/textfmt/space.h"

namespace tovra::packwire {
namespace {

std::string JSONObject(const std::vector<std::pair<std::string_view, std::string>>& sorted_members) {
  json::Writer w;  // the standard encoder's escaping, "<", ">" and "&" included
  w.BeginObject();
  for (const auto& [key, value] : sorted_members) w.StringField(key, value);
  w.EndObject();
  return w.Finish().value_or("{}");
}

std::string_view TrimAndDropDot(std::string_view s) {
  s = textfmt::TrimSpace(s);
  if (s.starts_with('.')) s.remove_prefix(1);
  return s;
}

bool HookOnlyKind(const Match& m) { return !m.tools.empty() || !m.command_contains.empty(); }
bool OSActionKind(const Match& m) {
  return !m.exec_binaries.empty() || !m.exec_argv_contains.empty() || !m.net_host_suffixes.empty();
}

void WriteList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

bool SynthesizeEvent(const Match& m, Event* out) {
  if (IsEmpty(m)) return false;
  Event e;
  e.session_id = std::string(kSelfTestLabel);
  if (!m.tools.empty()) {
    std::string name;
    for (char c : m.tools.front()) {
      if (c == '*') {
        name += "zz";
      } else {
        name += c;
      }
    }
    if (name.empty()) return false;
    e.tool_name = std::move(name);
  } else {
    e.tool_name = "Bash";
  }
  if (!m.path_prefixes.empty() || !m.path_suffixes.empty()) {
    std::string base = "/";
    if (!m.path_prefixes.empty()) {
      base = m.path_prefixes.front();
      if (!base.ends_with('/') && !base.ends_with('\\')) base.push_back('/');
    }
    const std::string suffix = m.path_suffixes.empty() ? "" : m.path_suffixes.front();
    std::string path = base + std::string(kSelfTestLabel) + suffix;
    if (std::string expanded = ExpandHome(path, kSelfTestHome); expanded != path) {
      path = std::move(expanded);
      e.home = std::string(kSelfTestHome);
    } else if (!suffix.empty()) {
      if (std::string alone = ExpandHome(suffix, kSelfTestHome); alone != suffix) {
        path = std::move(alone);
        e.home = std::string(kSelfTestHome);
      }
    }
    e.canonical_paths = {std::move(path)};
  }
  std::string url;
  if (!m.url_host_suffixes.empty()) {
    const std::string_view suffix = TrimAndDropDot(m.url_host_suffixes.front());
    if (suffix.empty()) return false;
    url = "https://" + std::string(kSelfTestLabel) + "." + std::string(suffix) + "/probe";
  }
  if (!m.command_contains.empty()) e.declared_command = std::string(kSelfTestLabel) + " " + m.command_contains.front();
  if (!url.empty()) e.declared_command = std::string(textfmt::TrimSpace(e.declared_command + " " + url));
  std::vector<std::pair<std::string_view, std::string>> input;
  if (!m.arg_contains.empty()) input.emplace_back("arg", m.arg_contains.front());
  input.emplace_back("selftest", std::string(kSelfTestLabel));
  if (!url.empty()) input.emplace_back("url", url);
  e.tool_input = JSONObject(input);
  if (!m.exec_binaries.empty()) {
    const std::string_view bin = textfmt::TrimSpace(m.exec_binaries.front());
    if (bin.empty()) return false;
    e.exec_path = bin.find('/') != std::string_view::npos ? std::string(bin) : std::string(kSelfTestExecDir) + std::string(bin);
    e.argv = {e.exec_path};
    if (!m.exec_argv_contains.empty()) e.argv.push_back(std::string(kSelfTestLabel) + " " + m.exec_argv_contains.front());
    if (m.tools.empty()) e.tool_name.clear();
  }
  if (!m.net_host_suffixes.empty()) {
    const std::string_view suffix = TrimAndDropDot(m.net_host_suffixes.front());
    if (suffix.empty()) return false;
    e.net_host = std::string(kSelfTestLabel) + "." + std::string(suffix);
    e.net_port = 443;
  }
  *out = std::move(e);
  return true;
}

std::vector<SynthLane> SynthesizeEvents(const Match& m) {
  std::vector<SynthLane> lanes;
  if (!m.command_words.empty() || !m.tool_types.empty() || !m.pipeline.empty()) return lanes;
  Event e;
  if (!SynthesizeEvent(m, &e)) return lanes;
  lanes.push_back({std::string(kLaneDeclaredCommand), e});
  if (!m.command_contains.empty() || !m.arg_contains.empty() || !m.url_host_suffixes.empty()) {
    Event input = e;
    input.declared_command.clear();
    std::vector<std::pair<std::string_view, std::string>> members;
    if (!m.arg_contains.empty()) members.emplace_back("arg", m.arg_contains.front());
    if (!m.command_contains.empty()) {
      members.emplace_back("command", std::string(kSelfTestLabel) + " " + m.command_contains.front());
    }
    members.emplace_back("selftest", std::string(kSelfTestLabel));
    if (!m.url_host_suffixes.empty()) {
      members.emplace_back("url", "https://" + std::string(kSelfTestLabel) + "." +
                                      std::string(TrimAndDropDot(m.url_host_suffixes.front())) + "/probe");
    }
    input.tool_input = JSONObject(members);
    lanes.push_back({std::string(kLaneToolInput), std::move(input)});
  }
  return lanes;
}

std::string Unrealistic(const Event& event) {
  for (std::string path : event.canonical_paths) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.find('~') != std::string::npos) {
      return "needs a canonical path containing \"~\" that is not the session home, which nothing expands";
    }
    if (std::count(path.begin(), path.end(), '%') > 1) {
      return "needs a canonical path containing an environment variable, which nothing expands";
    }
    if (path.find('$') != std::string::npos) {
      return "needs a canonical path containing a shell variable, which nothing expands";
    }
    const bool drive = path.size() >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
                       path[1] == ':' && path[2] == '/';
    if (!path.starts_with('/') && !drive) {
      return "needs a canonical path that is not anchored at a filesystem root, so no real path matches";
    }
  }
  return "";
}

SelfTestResult SelfTest(const Pack& pack) {
  SelfTestResult out;
  out.rules = static_cast<int>(pack.rules.size());
  for (const Rule& rule : pack.rules) {
    if (HookOnlyKind(rule.match) && OSActionKind(rule.match)) {
      out.dead.push_back(rule.id);
      continue;
    }
    const std::vector<SynthLane> lanes = SynthesizeEvents(rule.match);
    if (lanes.empty()) {
      out.unsynthesisable.push_back(rule.id);
      continue;
    }
    if (std::string why = Unrealistic(lanes.front().event); !why.empty()) {
      out.unrealistic.push_back(rule.id + ": " + why);
      continue;
    }
    std::vector<std::string_view> failed;
    for (const SynthLane& lane : lanes) {
      if (MatchRule(rule.match, NewMatchContext(lane.event)).empty()) failed.push_back(lane.name);
    }
    if (failed.empty()) {
      ++out.live;
    } else if (failed.size() == lanes.size()) {
      out.dead.push_back(rule.id);
    } else {
      std::string entry = rule.id + ": cannot fire via ";
      for (std::size_t i = 0; i < failed.size(); ++i) {
        if (i > 0) entry += ", ";
        entry += failed[i];
      }
      out.blind.push_back(std::move(entry));
    }
  }
  for (std::vector<std::string>* list : {&out.dead, &out.unsynthesisable, &out.unrealistic, &out.blind}) {
    std::sort(list->begin(), list->end());
    CutToTwenty(*list);
  }
  out.kernel = KernelSelfTest(pack);
  out.mixed_kinds = MixedKindRules(pack);
  out.never_fires_mixed_kinds = static_cast<int>(out.mixed_kinds.size());
  CutToTwenty(out.mixed_kinds);
  return out;
}

Verdict SelfTestResult::GetVerdict() const {
  if (rules == 0) return Verdict(kVerdictNoRules);
  if (live != 0) {
    return dead.empty() && unrealistic.empty() && blind.empty() ? Verdict(kVerdictArmed) : Verdict(kVerdictPartial);
  }
  return blind.empty() ? Verdict(kVerdictNoneLive) : Verdict(kVerdictPartial);
}

std::string SelfTestResult::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  w.IntField("rules", rules);
  w.IntField("live", live);
  WriteList(w, "dead", dead);
  WriteList(w, "unsynthesisable", unsynthesisable);
  WriteList(w, "blind", blind);
  WriteList(w, "unrealistic", unrealistic);
  w.RawField("kernel", kernel.ToJSON());
  w.IntField("rule_never_fires_mixed_kinds", never_fires_mixed_kinds, json::Omit::kEmpty);
  WriteList(w, "mixed_kinds", mixed_kinds);
  w.EndObject();
  return w.Finish().value_or("");
}

}  // namespace tovra::packwire
