#include "internal/packwire/words.h"

#include <algorithm>
#include <array>
#include <map>

#include "internal/shellwords/token.h"

namespace tovra::packwire {
namespace {

static_assert(kDynArg == shellwords::kDynMarker, "the evaluator reads the analyser's marker");

constexpr std::array<std::string_view, 13> kKnownOpaque = {
    "eval_dynamic",     "dynamic_command_word", "pipe_to_interpreter", "dash_c_dynamic", "interpreter_inline",
    "exec_forwarder",   "shell_dialect",        "alias_defined",       "base64_pipe",    "heredoc_to_interpreter",
    "procsub_exec",     "parse_failed",         "cap",
};

constexpr std::string_view kCmdOpaque = "command_words:opaque:";
constexpr std::string_view kCmdStatus = "command_words:status:";
constexpr std::string_view kPipeOpaque = "pipeline:opaque:";
constexpr std::string_view kPipeStatus = "pipeline:status:";
constexpr std::string_view kDynRecorded = "command_words:dyn-recorded:args_any";

bool IsDyn(std::string_view s) { return s == kDynArg; }

bool HasDyn(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return IsDyn(a); });
}

bool AnyTokenGlob(std::span<const std::string> globs, std::string_view token) {
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return TokenGlob(g, token); });
}

// The element at pattern[i]; next is where the following element starts.
struct Elem {
  GlobElem e;
  std::size_t next;
};
Elem ElemAt(std::string_view p, std::size_t i) {
  const char c = p[i];
  if (c == '\\' && i + 1 < p.size() && (p[i + 1] == '*' || p[i + 1] == '?')) {
    return {{0, static_cast<std::uint8_t>(p[i + 1])}, i + 2};
  }
  if (c == '*' || c == '?') return {{static_cast<std::uint8_t>(c), 0}, i + 1};
  return {{0, static_cast<std::uint8_t>(c)}, i + 1};
}

bool HasUpperASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80) != 0; });
}

}  // namespace

WordOutcome CombineWord(WordOutcome a, WordOutcome b) {
  if (a == WordOutcome::kNo || b == WordOutcome::kNo) return WordOutcome::kNo;
  if (a == WordOutcome::kMaybe || b == WordOutcome::kMaybe) return WordOutcome::kMaybe;
  return WordOutcome::kYes;
}

std::vector<GlobElem> CompileGlob(std::string_view pattern) {
  std::vector<GlobElem> out;
  for (std::size_t i = 0; i < pattern.size();) {
    const Elem el = ElemAt(pattern, i);
    out.push_back(el.e);
    i = el.next;
  }
  return out;
}

// Walks the pattern's bytes as the compiled elements, so a match allocates
// nothing; one backtrack point, the most recent star.
bool TokenGlob(std::string_view pattern, std::string_view token) {
  if (pattern.find_first_of("*?") == std::string_view::npos) return pattern == token;
  std::size_t pi = 0;
  std::size_t ti = 0;
  std::size_t star_next = std::string_view::npos;  // element after the remembered star
  std::size_t star_ti = 0;
  while (ti < token.size()) {
    if (pi < pattern.size()) {
      const Elem el = ElemAt(pattern, pi);
      if (el.e.meta == '*') {
        star_next = el.next;
        star_ti = ti;
        pi = el.next;
        continue;
      }
      if (el.e.meta == '?' || el.e.b == static_cast<std::uint8_t>(token[ti])) {
        pi = el.next;
        ++ti;
        continue;
      }
    }
    if (star_next == std::string_view::npos) return false;
    ti = ++star_ti;
    pi = star_next;
  }
  while (pi < pattern.size()) {
    const Elem el = ElemAt(pattern, pi);
    if (el.e.meta != '*') return false;
    pi = el.next;
  }
  return true;
}

bool ProgramMatches(std::span<const std::string> programs, std::string_view prog) {
  if (prog.empty()) return false;
  for (const std::string& p : programs) {
    if (TokenGlob(p, prog)) return true;
    if (HasUpperASCII(p) && TokenGlob(LowerText(p), prog)) return true;
  }
  return false;
}

ArgHit ArgsAnyMatch(std::span<const std::string> globs, std::span<const std::string> args) {
  bool dyn = false;
  for (const std::string& a : args) {
    if (IsDyn(a)) {
      dyn = true;
      continue;
    }
    if (AnyTokenGlob(globs, a)) return {WordOutcome::kYes, a};
  }
  return {dyn ? WordOutcome::kMaybe : WordOutcome::kNo, {}};
}

WordOutcome ArgsAllMatch(std::span<const std::string> globs, std::span<const std::string> args) {
  const bool dyn = HasDyn(args);
  WordOutcome out = WordOutcome::kYes;
  for (const std::string& g : globs) {
    const bool hit = std::any_of(args.begin(), args.end(),
                                 [&](const std::string& a) { return !IsDyn(a) && TokenGlob(g, a); });
    if (hit) continue;
    if (!dyn) return WordOutcome::kNo;
    out = WordOutcome::kMaybe;
  }
  return out;
}

bool ArgsNoneProven(std::span<const std::string> globs, std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return !IsDyn(a) && AnyTokenGlob(globs, a); });
}

WordOutcome ArgsSeqMatch(std::span<const std::string> globs, std::span<const std::string> args) {
  std::size_t pos = 0;
  bool dyn = false;
  for (const std::string& a : args) {
    if (IsDyn(a)) {
      dyn = true;
      continue;
    }
    if (pos < globs.size() && TokenGlob(globs[pos], a)) ++pos;
  }
  if (pos == globs.size()) return WordOutcome::kYes;
  return dyn ? WordOutcome::kMaybe : WordOutcome::kNo;
}

WordOutcome ArgBindMatch(std::string_view option, std::span<const std::string> values,
                         std::span<const std::string> args) {
  bool dyn = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (IsDyn(a)) {
      dyn = true;
      continue;
    }
    if (a == "--") break;
    if (a == option) {
      if (i + 1 < args.size()) {
        const std::string_view v = args[i + 1];
        if (IsDyn(v)) {
          dyn = true;
        } else if ((v.empty() || v[0] != '-') && AnyTokenGlob(values, v)) {
          return WordOutcome::kYes;
        }
      }
      continue;
    }
    if (a.size() > option.size() && a.starts_with(option) && a[option.size()] == '=') {
      if (AnyTokenGlob(values, a.substr(option.size() + 1))) return WordOutcome::kYes;
    }
  }
  return dyn ? WordOutcome::kMaybe : WordOutcome::kNo;
}

WordOutcome EnvBindMatch(std::string_view name, std::span<const std::string> values,
                         std::span<const std::string> env) {
  bool dyn = false;
  for (const std::string& assignment : env) {
    const std::size_t eq = assignment.find('=');
    if (eq == std::string::npos) continue;
    if (!TokenGlob(name, std::string_view(assignment).substr(0, eq))) continue;
    const std::string_view value = std::string_view(assignment).substr(eq + 1);
    if (IsDyn(value)) {
      dyn = true;
    } else if (AnyTokenGlob(values, value)) {
      return WordOutcome::kYes;
    }
  }
  return dyn ? WordOutcome::kMaybe : WordOutcome::kNo;
}

ClauseHit ClauseMatch(const WordPattern& clause, const hookwire::CommandWord& word) {
  if (!ProgramMatches(clause.programs, word.prog)) return {};
  if (!clause.args_none.empty() && ArgsNoneProven(clause.args_none, word.argv)) return {};
  WordOutcome out = WordOutcome::kYes;
  std::string_view token = word.prog;
  if (!clause.args_any.empty()) {
    const ArgHit hit = ArgsAnyMatch(clause.args_any, word.argv);
    out = hit.outcome;
    if (out == WordOutcome::kYes) token = hit.arg;
  }
  if (!clause.args_all.empty()) out = CombineWord(out, ArgsAllMatch(clause.args_all, word.argv));
  if (!clause.args_seq.empty()) out = CombineWord(out, ArgsSeqMatch(clause.args_seq, word.argv));
  for (const ArgBind& b : clause.arg_binds) out = CombineWord(out, ArgBindMatch(b.option, b.values, word.argv));
  for (const EnvBind& b : clause.env_binds) out = CombineWord(out, EnvBindMatch(b.name, b.values, word.env));
  if (out != WordOutcome::kYes) return {out, {}};
  return {out, token};
}

bool IsKnownOpaqueReason(std::string_view reason) {
  return std::find(kKnownOpaque.begin(), kKnownOpaque.end(), reason) != kKnownOpaque.end();
}

bool IsInterpreterScriptCode(std::string_view reason) {
  return reason == "interpreter_inline" || reason == "heredoc_to_interpreter";
}

std::string UnseenEscalation(std::string_view opaque_prefix, std::string_view status_prefix,
                             const MatchContext& ctx) {
  std::vector<std::string_view> sorted(ctx.shell_opaque.begin(), ctx.shell_opaque.end());
  std::sort(sorted.begin(), sorted.end());
  bool unknown = false;
  for (const std::string_view r : sorted) {
    if (!IsKnownOpaqueReason(r)) {
      unknown = true;
    } else if (!IsInterpreterScriptCode(r)) {
      return std::string(opaque_prefix).append(r);
    }
  }
  if (unknown) return std::string(opaque_prefix).append("unrecognised");
  const std::string& st = ctx.words_status;
  if (st == "absent" || st == "capped" || st == "parse_failed") return std::string(status_prefix).append(st);
  if (!sorted.empty()) return std::string(opaque_prefix).append(sorted.front());
  return {};
}

std::string MatchCommandWords(std::span<const WordPattern> clauses, const MatchContext& ctx) {
  if (ctx.is_exec || ctx.words_status == "none" || ctx.words_status == "no_program") return {};
  bool maybe = false;
  for (const hookwire::CommandWord& w : ctx.words) {
    for (const WordPattern& c : clauses) {
      const WordOutcome o = ClauseMatch(c, w).outcome;
      if (o == WordOutcome::kYes) return "command_words";
      if (o == WordOutcome::kMaybe) maybe = true;
    }
  }
  if (maybe) return "command_words:dyn";
  return UnseenEscalation(kCmdOpaque, kCmdStatus, ctx);
}

int Severity(std::string_view disposition) {
  if (disposition == kDispositionFlagged) return 1;
  if (disposition == kDispositionWouldAsk) return 2;
  if (disposition == kDispositionWouldBlock) return 3;
  return 0;
}

Disposition WordsCapped(std::string_view disposition, std::span<const std::string> tags) {
  const auto any = [&](auto pred) { return std::any_of(tags.begin(), tags.end(), pred); };
  std::string_view cap;
  if (any([](std::string_view t) { return t.starts_with(kCmdStatus) || t.starts_with(kPipeStatus); })) {
    cap = kDispositionWouldAsk;
  } else if (any([](std::string_view t) {
               if (t == kDynRecorded) return true;
               if (t.starts_with(kCmdOpaque)) return IsInterpreterScriptCode(t.substr(kCmdOpaque.size()));
               if (t.starts_with(kPipeOpaque)) return IsInterpreterScriptCode(t.substr(kPipeOpaque.size()));
               return false;
             })) {
    cap = kDispositionFlagged;
  } else if (any([](std::string_view t) {
               return t.starts_with("command_words:") || t.starts_with("pipeline:") || t == "tool_type:unclassified";
             })) {
    cap = kDispositionWouldAsk;
  }
  if (!cap.empty() && Severity(cap) < Severity(disposition)) return Disposition(cap);
  return Disposition(disposition);
}

LiteralWordHit FirstLiteralWordHit(std::span<const WordPattern> clauses, const MatchContext& ctx) {
  for (const hookwire::CommandWord& w : ctx.words) {
    for (const WordPattern& c : clauses) {
      const ClauseHit hit = ClauseMatch(c, w);
      if (hit.outcome == WordOutcome::kYes) return {std::string(hit.token), true, &w};
    }
  }
  return {};
}

std::string WordHead(const hookwire::CommandWord& word) {
  std::string out = word.prog;
  for (std::size_t i = 0; i < word.argv.size() && i < 3; ++i) {
    out.push_back(' ');
    out.append(IsDyn(word.argv[i]) ? std::string_view("<dyn>") : std::string_view(word.argv[i]));
  }
  return out;
}

std::vector<Pipeline> PipesOf(std::span<const hookwire::CommandWord> words) {
  std::map<std::int64_t, std::map<std::int64_t, Stage>> grouped;
  for (const hookwire::CommandWord& w : words) {
    if (w.pipe > 0 && w.stage > 0) grouped[w.pipe][w.stage].push_back(&w);
  }
  std::vector<Pipeline> out;
  out.reserve(grouped.size());
  for (auto& [pipe, stages] : grouped) {
    Pipeline p;
    p.reserve(stages.size());
    for (auto& [stage, ws] : stages) p.push_back(std::move(ws));
    out.push_back(std::move(p));
  }
  return out;
}

WordOutcome StageResult(const Stage& stage, const WordPattern& clause) {
  bool maybe = false;
  for (const hookwire::CommandWord* w : stage) {
    const WordOutcome o = ClauseMatch(clause, *w).outcome;
    if (o == WordOutcome::kYes) return WordOutcome::kYes;
    if (o == WordOutcome::kMaybe) maybe = true;
  }
  return maybe ? WordOutcome::kMaybe : WordOutcome::kNo;
}

WordOutcome PipelineMatches(std::span<const WordPattern> clauses, const Pipeline& pipeline) {
  if (clauses.empty()) return WordOutcome::kYes;
  const auto walk = [&](bool possible) {
    std::size_t pos = 0;
    for (const Stage& s : pipeline) {
      if (pos == clauses.size()) break;
      const WordOutcome o = StageResult(s, clauses[pos]);
      if (o == WordOutcome::kYes || (possible && o == WordOutcome::kMaybe)) ++pos;
    }
    return pos == clauses.size();
  };
  if (walk(false)) return WordOutcome::kYes;
  if (walk(true)) return WordOutcome::kMaybe;
  return WordOutcome::kNo;
}

std::string MatchPipeline(std::span<const WordPattern> clauses, const MatchContext& ctx) {
  if (ctx.is_exec || ctx.words_status == "none" || ctx.words_status == "no_program") return {};
  bool maybe = false;
  for (const Pipeline& p : PipesOf(ctx.words)) {
    const WordOutcome o = PipelineMatches(clauses, p);
    if (o == WordOutcome::kYes) return "pipeline";
    if (o == WordOutcome::kMaybe) maybe = true;
  }
  if (maybe) return "pipeline:dyn";
  return UnseenEscalation(kPipeOpaque, kPipeStatus, ctx);
}

bool MatchWordKinds(std::vector<std::string>& tags, const Match& match, const MatchContext& ctx) {
  if (!match.command_words.empty()) {
    std::string tag = MatchCommandWords(match.command_words, ctx);
    if (tag.empty()) return false;
    tags.push_back(std::move(tag));
  }
  if (!match.pipeline.empty()) {
    std::string tag = MatchPipeline(match.pipeline, ctx);
    if (tag.empty()) return false;
    tags.push_back(std::move(tag));
  }
  return true;
}

}  // namespace tovra::packwire
