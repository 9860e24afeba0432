#include "internal/packlife/exec_judge.h"

#include <fnmatch.h>

#include <algorithm>

#include "internal/crypto/canonical_sign.h"
#include "internal/shellwords/parse.h"
#include "internal/textfmt/ascii.h"

namespace tovra::packlife {
namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

shellwords::Result Analyse(std::string_view text) {
  shellwords::Options opts;
  opts.fold_case = true;
  return shellwords::Parse(text, opts);
}

packwire::ArgvResult EvaluateVector(const ExecPending& entry, const std::vector<std::string>& argv,
                                    packwire::Time now, const packwire::ArgvIdentity& identity) {
  return packwire::EvaluateArgvWithIdentity(argv, entry.tool, now, entry.pack, identity);
}

// The hit re-checked on masked words: the failed-closed or masked-token
// verdict, else none (the hit stands).
std::optional<ExecVerdict> MaskedWordsRecheck(const ExecPending& entry, packwire::Event event,
                                              const argvmask::Masker* masker, packwire::Time now) {
  MaskedWords m = ExecMaskWords(event.command_words, masker);
  if (m.failed_closed) return ExecVerdict{"unconfirmed", "argv_mask_failed_closed", ""};
  if (m.words) {
    event.command_words = std::move(*m.words);
    if (!ExecLiteralHit(entry.rule_key, packwire::Evaluate(entry.pack, event, now))) {
      return ExecVerdict{"unconfirmed", "matched_token_masked", ""};
    }
  }
  return std::nullopt;
}

std::string CDHashOrNone(std::string cdhash) {
  if (cdhash.size() == 40 && std::all_of(cdhash.begin(), cdhash.end(), [](char c) { return c == '0'; })) {
    return {};
  }
  return cdhash;
}

}  // namespace

const std::vector<packwire::ExecIdentity>& ExecPending::Pins() const {
  static const std::vector<packwire::ExecIdentity> kNone;
  if (pack.rules.size() != 1) return kNone;
  return pack.rules.front().match.exec_identities;
}

std::string ExecBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool ProgramMeets(const std::vector<std::string>& globs, std::string_view program) {
  if (program.empty()) return false;
  const std::string as_is(program);
  const std::string lowered = textfmt::LowerASCII(program);
  for (const std::string& g : globs) {
    if (fnmatch(g.c_str(), as_is.c_str(), 0) == 0 || fnmatch(g.c_str(), lowered.c_str(), 0) == 0) return true;
  }
  return false;
}

std::string_view MatchClassOf(const std::vector<std::string>& matched_on) {
  for (const std::string& m : matched_on) {
    if (StartsWith(m, "script_file:")) return "script_file";
  }
  for (const std::string& m : matched_on) {
    if (m.find(":opaque:") != std::string::npos || m.find(":status:") != std::string::npos ||
        m == "tool_type:unclassified") {
      return "opaque";
    }
  }
  for (const std::string& m : matched_on) {
    if (EndsWith(m, ":dyn")) return "dyn";
  }
  return "literal";
}

std::vector<std::string> ExecConfirmRuleGlobs(const std::vector<std::string>& hook_programs,
                                              const packwire::Match& match) {
  std::vector<std::string> met, all;
  auto walk = [&](const std::vector<packwire::WordPattern>& patterns) {
    for (const packwire::WordPattern& p : patterns) {
      all.insert(all.end(), p.programs.begin(), p.programs.end());
      const bool meets = std::any_of(hook_programs.begin(), hook_programs.end(),
                                     [&](const std::string& prog) { return ProgramMeets(p.programs, prog); });
      if (meets) met.insert(met.end(), p.programs.begin(), p.programs.end());
    }
  };
  walk(match.command_words);
  walk(match.pipeline);
  return met.empty() ? all : met;
}

bool ExecLiteralHit(std::string_view rule_key, const packwire::EvalResult& result) {
  for (const packwire::Finding& f : result.findings) {
    if (f.rule_id != rule_key) continue;
    if (MatchClassOf(f.matched_on) != "literal") continue;
    if (std::find(f.matched_on.begin(), f.matched_on.end(), "command_words:dyn-recorded:args_any") !=
        f.matched_on.end()) {
      continue;
    }
    return true;
  }
  return false;
}

bool ExecArgvTruncated(const std::vector<std::string>& argv) {
  return std::any_of(argv.begin(), argv.end(),
                     [](const std::string& a) { return a.find(kArgvTruncatedMark) != std::string::npos; });
}

std::optional<std::string> ExecShellDashCText(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.empty() || a == "--" || a == "-" || a == "+") return std::nullopt;
    if (StartsWith(a, "--")) continue;
    if (a.front() == '+') {
      if (a.back() == 'o' || a.back() == 'O') ++i;
      continue;
    }
    if (a.front() == '-') {
      if (a.find('c', 1) != std::string::npos) {
        if (i + 1 >= argv.size()) return std::nullopt;
        return argv[i + 1];
      }
      if (a.back() == 'o' || a.back() == 'O') ++i;
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string ExecShellQuoteArgv(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string elem = i == 0 ? ExecBaseName(argv[0]) : argv[i];
    out += '\'';
    for (char c : elem) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

bool ExecArgvIsInterpreterInline(const std::vector<std::string>& argv) {
  const shellwords::Result r = Analyse(ExecShellQuoteArgv(argv));
  return std::find(r.opaque.begin(), r.opaque.end(), kInterpreterInline) != r.opaque.end();
}

std::string ExecArgvSHA256(const std::vector<std::string>& argv) {
  std::string joined;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += argv[i];
  }
  return crypto::SHA256Hex(joined);
}

MaskedWords ExecMaskWords(const std::vector<hookwire::CommandWord>& words, const argvmask::Masker* masker) {
  MaskedWords out;
  if (masker == nullptr) return out;
  std::vector<hookwire::CommandWord> copies;
  copies.reserve(words.size());
  bool changed = false;
  for (const hookwire::CommandWord& w : words) {
    std::vector<std::string> vec;
    vec.reserve(w.argv.size() + 1);
    vec.push_back(w.prog);
    vec.insert(vec.end(), w.argv.begin(), w.argv.end());
    argvmask::Result r = masker->Argv(vec);
    if (r.failed_closed) {
      out.failed_closed = true;
      return out;
    }
    hookwire::CommandWord copy = w;
    if (r.Masked() > 0 && r.args.size() == vec.size()) {
      copy.argv.assign(r.args.begin() + 1, r.args.end());
      changed = changed || copy.argv != w.argv;
    }
    copies.push_back(std::move(copy));
  }
  if (changed) out.words = std::move(copies);
  return out;
}

ExecVerdict ExecJudgeMaskedCopy(const ExecPending& entry, const std::vector<std::string>& argv,
                                const argvmask::Masker* masker, packwire::Time now,
                                const packwire::ArgvIdentity& identity) {
  const packwire::ArgvResult first = EvaluateVector(entry, argv, now, identity);
  std::string via;
  for (const packwire::Finding& f : first.result.findings) {
    if (f.rule_id != entry.rule_key) continue;
    via = std::find(f.matched_on.begin(), f.matched_on.end(), "exec_identity") != f.matched_on.end() ? "identity"
                                                                                                      : "name";
    break;
  }
  if (masker == nullptr) return {"exec-confirmed", "literal", via};
  const argvmask::Result masked = masker->Argv(argv);
  if (masked.failed_closed) return {"unconfirmed", "argv_mask_failed_closed", ""};
  if (masked.Masked() > 0) {
    const packwire::ArgvResult again = EvaluateVector(entry, masked.args, now, identity);
    if (!ExecLiteralHit(entry.rule_key, again.result)) return {"unconfirmed", "matched_token_masked", ""};
  }
  return {"exec-confirmed", "literal", via};
}

ExecVerdict ExecJudgeShellText(const ExecPending& entry, const std::vector<std::string>& argv,
                               const argvmask::Masker* masker, packwire::Time now) {
  if (!entry.Pins().empty()) return {};
  if (auto script = ExecShellDashCText(argv); script && !script->empty()) {
    const shellwords::Result analysed = Analyse(*script);
    packwire::Event ev;
    ev.tool_name = entry.tool;
    ev.declared_command = *script;
    ev.command_words = analysed.words;
    ev.shell_opaque = analysed.opaque;
    ev.command_words_status = analysed.status;
    if (ExecLiteralHit(entry.rule_key, packwire::Evaluate(entry.pack, ev, now))) {
      if (auto v = MaskedWordsRecheck(entry, ev, masker, now)) return *v;
      return {"exec-confirmed", "shell_text", "name"};
    }
  }
  if (argv.empty()) return {};
  hookwire::CommandWord word;
  word.prog = ExecBaseName(argv[0]);
  word.argv.assign(argv.begin() + 1, argv.end());
  word.origin = std::string(shellwords::kOriginTop);
  packwire::Event ev;
  ev.tool_name = entry.tool;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) ev.declared_command += ' ';
    ev.declared_command += argv[i];
  }
  ev.command_words = {word};
  ev.command_words_status = "ok";
  if (!ExecLiteralHit(entry.rule_key, packwire::Evaluate(entry.pack, ev, now))) return {};
  if (auto v = MaskedWordsRecheck(entry, ev, masker, now)) return *v;
  return {"exec-confirmed", "shell_word", "name"};
}

ExecVerdict ExecConfirmJudge(const ExecPending& entry, const std::vector<std::string>& argv,
                             const argvmask::Masker* masker, packwire::Time now,
                             const packwire::ArgvIdentity& identity) {
  if (argv.empty()) return {"unconfirmed", "argv_missing", ""};
  if (ExecArgvTruncated(argv)) return {"unconfirmed", "argv_truncated", ""};
  // The evaluation calls such a vector "empty"; answer before a rule it
  // cannot judge turns it into "not_applicable".
  if (argv.front().empty()) return {"unconfirmed", "argv_missing", ""};
  const packwire::ArgvResult r = EvaluateVector(entry, argv, now, identity);
  const std::vector<packwire::ExecIdentity>& pins = entry.Pins();
  if (!r.evaluation.skipped.empty()) {
    const bool lacks_identity_only =
        !pins.empty() && !identity.Supplied() &&
        std::all_of(r.evaluation.skipped.begin(), r.evaluation.skipped.end(),
                    [](const packwire::ArgvSkipped& s) { return s.OnlyLacksIdentity(); });
    if (!lacks_identity_only) return {"unconfirmed", "not_applicable", ""};
  }
  const std::string& cls = r.evaluation.status;
  if (cls == "empty") return {"unconfirmed", "argv_missing", ""};
  if (cls == "wrapped") return {};
  if (cls == "shell_text") return ExecJudgeShellText(entry, argv, masker, now);
  if (ExecLiteralHit(entry.rule_key, r.result)) return ExecJudgeMaskedCopy(entry, argv, masker, now, identity);
  const bool meets = ProgramMeets(entry.globs, r.evaluation.word.prog);
  const bool pin_matched = !r.evaluation.identity_matched.empty();
  if (pins.empty() || pin_matched) {
    if (!meets && !pin_matched) return {};
    const std::string via = pin_matched ? "identity" : "name";
    if (ExecArgvIsInterpreterInline(argv)) return {"unconfirmed", "interpreter_inline", via};
    return {"exec-cleared", "clean_miss", via};
  }
  if (!meets) return {};
  return {"unconfirmed", identity.PinsReadable(pins) ? "identity_mismatch" : "identity_unavailable", "name"};
}

packwire::ArgvIdentity ExecIdentityOf(const ExecEvent& event) {
  const bool trusted = event.exec_target && event.type == "exec" && event.schema >= 2 && event.audit_token &&
                       event.audit_token->pid == event.pid && event.audit_token->pid_version == event.pid_version &&
                       event.kernel_time > 0 && event.exec_target->token_pid == event.pid;
  const ExecSigning& s = trusted ? event.exec_target->signing : event.process;
  packwire::ArgvIdentity id;
  id.signing_id = s.signing_id;
  id.team_id = s.team_id;
  id.platform = s.platform.value_or(false);
  id.cdhash = CDHashOrNone(s.cdhash);
  return id;
}

}  // namespace tovra::packlife
