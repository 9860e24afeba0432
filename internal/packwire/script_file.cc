#include "internal/packwire/script_file.h"

#include <algorithm>

#include "internal/packwire/context.h"
#include "internal/packwire/words.h"

namespace tovra::packwire {
namespace {

bool NotApplicable(const Match& m) {
  return (m.command_words.empty() && m.pipeline.empty()) || !m.command_contains.empty() || !m.arg_contains.empty() ||
         !m.path_prefixes.empty() || !m.path_suffixes.empty() || !m.url_host_suffixes.empty() ||
         !m.exec_binaries.empty() || !m.exec_argv_contains.empty() || !m.net_host_suffixes.empty();
}

std::vector<std::string> CommandOf(const hookwire::CommandWord& w) {
  std::vector<std::string> out;
  out.reserve(w.argv.size() + 1);
  out.push_back(w.prog);
  out.insert(out.end(), w.argv.begin(), w.argv.end());
  return out;
}

// The script's lines in lower case, with comment lines left empty (an
// empty line holds no token).
struct Lines {
  explicit Lines(std::string_view text) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t nl = text.find('\n', from);
      const std::string_view line = text.substr(from, nl == std::string_view::npos ? text.npos : nl - from);
      const std::size_t first = line.find_first_not_of(" \t");
      comment.push_back(first != std::string_view::npos && line[first] == '#');
      lower.push_back(comment.back() ? std::string() : LowerText(line));
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
  }
  int Find(const std::vector<std::string>& command) const {
    std::vector<std::string> tokens;
    for (const std::string& t : command) {
      if (!t.empty() && t != kDynArg) tokens.push_back(LowerText(t));
    }
    if (tokens.empty()) return 0;
    for (std::size_t i = 0; i < lower.size(); ++i) {
      if (comment[i]) continue;
      const bool all = std::all_of(tokens.begin(), tokens.end(),
                                   [&](const std::string& t) { return lower[i].find(t) != std::string::npos; });
      if (all) return static_cast<int>(i) + 1;
    }
    return 0;
  }
  std::vector<std::string> lower;
  std::vector<bool> comment;
};

// Whether the rule, over the context as it stands, gives a finding whose
// tags pass the literal test.
bool LiteralHit(const Rule& rule, const MatchContext& ctx, std::string_view agent_tier) {
  if (!AppliesToTier(rule, agent_tier)) return false;
  std::vector<std::string> tags = MatchRule(rule.match, ctx);
  if (tags.empty()) return false;
  tags = RecordUnreadableArgs(std::move(tags), rule, ctx);
  return ScriptFileLiteral(tags).drop_class.empty();
}

// The command a rule matched: the first word (or, for a pipeline rule, the
// first pipeline) that alone gives a literal finding. The context is the
// script event's, built once; only its words change here.
std::vector<std::string> MatchedCommand(const Rule& rule, MatchContext& ctx, const ScriptFile& body,
                                        std::string_view declared, std::string_view agent_tier) {
  const std::vector<hookwire::CommandWord> all = std::move(ctx.words);
  std::vector<std::string> out;
  auto set_words = [&](std::vector<hookwire::CommandWord> words) {
    ctx.words_status = NormalizeWordsStatus(declared, body.status, words, body.opaque);
    ctx.words = ctx.words_status == "none" ? std::vector<hookwire::CommandWord>() : std::move(words);
  };
  if (!rule.match.pipeline.empty()) {
    for (const Pipeline& pipe : PipesOf(all)) {
      std::vector<hookwire::CommandWord> words;
      for (const Stage& stage : pipe) {
        for (const hookwire::CommandWord* w : stage) words.push_back(*w);
      }
      if (words.empty()) continue;
      const hookwire::CommandWord first = words.front();
      set_words(std::move(words));
      if (LiteralHit(rule, ctx, agent_tier)) {
        out = CommandOf(first);
        break;
      }
    }
  } else {
    for (const hookwire::CommandWord& w : all) {
      set_words({w});
      if (LiteralHit(rule, ctx, agent_tier)) {
        out = CommandOf(w);
        break;
      }
    }
  }
  set_words(all);
  return out;
}

}  // namespace

bool IsScriptFileMatch(std::string_view tag) {
  return tag == "script_file:command_words" || tag == "script_file:pipeline";
}

ScriptLiteral ScriptFileLiteral(const std::vector<std::string>& tags) {
  ScriptLiteral out;
  bool literal = false;
  for (const std::string& t : tags) {
    if (t == "command_words" || t == "pipeline") {
      out.tags.push_back("script_file:" + t);
      literal = true;
    } else if (t == "tool" || t == "tool_type") {
      out.tags.push_back(t);
    } else {
      const bool dyn = t == "command_words:dyn" || t == "pipeline:dyn" || t == "command_words:dyn-recorded:args_any";
      return {{}, dyn ? "body_dyn" : "parse_opaque"};
    }
  }
  if (!literal) return {{}, "parse_opaque"};
  return out;
}

int ScriptFileLine(std::string_view text, const std::vector<std::string>& command) {
  return Lines(text).Find(command);
}

ScriptFileResult EvaluateScriptFile(Time now, const Pack& pack, const Event& hook_event, const ScriptFile& body) {
  ScriptFileResult out;
  for (std::string_view c : kScriptBodyDropClasses) out.dropped[std::string(c)] = 0;
  if (body.status != "ok") {
    ++out.dropped[body.status == "capped" ? "parse_capped" : "parse_failed"];
    return out;
  }
  out.evaluated = true;
  Pack working = pack;
  working.rules.clear();
  for (const Rule& rule : pack.rules) {
    if (NotApplicable(rule.match)) {
      out.not_applicable.push_back(rule.id);
    } else {
      working.rules.push_back(rule);
    }
  }
  std::sort(out.not_applicable.begin(), out.not_applicable.end());
  if (working.rules.empty()) return out;

  Event script;
  script.session_id = hook_event.session_id;
  script.tool_name = hook_event.tool_name;
  script.canonical_paths = hook_event.canonical_paths;
  script.inferred_paths = hook_event.inferred_paths;
  script.cwd = hook_event.cwd;
  script.home = hook_event.home;
  script.phase = hook_event.phase;
  script.agent_label = hook_event.agent_label;
  script.agent_tier = hook_event.agent_tier;
  script.declared_command = body.rel_path.empty() ? "script_file" : body.rel_path;
  script.command_words = body.words;
  script.shell_opaque = body.opaque;
  script.command_words_status = body.status;
  // Built once: every later judgement of one word or pipeline differs from
  // the script event only in its words.
  MatchContext ctx = NewMatchContext(script);
  const EvalResult result = EvaluateContext(working, ctx, script.agent_tier, now);
  const Lines lines(body.text);
  for (const Finding& f : result.findings) {
    ScriptLiteral lit = ScriptFileLiteral(f.matched_on);
    if (!lit.drop_class.empty()) {
      ++out.dropped[lit.drop_class];
      continue;
    }
    ScriptFileFinding sf;
    sf.finding = f;
    sf.finding.matched_on = std::move(lit.tags);
    sf.finding.reason.clear();
    const auto rule = std::find_if(working.rules.begin(), working.rules.end(),
                                   [&](const Rule& r) { return r.id == f.rule_id; });
    if (rule != working.rules.end()) {
      sf.command = MatchedCommand(*rule, ctx, body, script.declared_command, script.agent_tier);
    }
    sf.line = lines.Find(sf.command);
    sf.origin = body.rel_path + (sf.line > 0 ? ":" + std::to_string(sf.line) : ":?");
    out.findings.push_back(std::move(sf));
  }
  std::stable_sort(out.findings.begin(), out.findings.end(), [](const ScriptFileFinding& a, const ScriptFileFinding& b) {
    return a.finding.rule_id != b.finding.rule_id ? a.finding.rule_id < b.finding.rule_id : a.line < b.line;
  });
  return out;
}

}  // namespace tovra::packwire
