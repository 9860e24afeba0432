#include "internal/promptsummary/summary.h"
#include "internal/promptsummary/strings.h"

#include <algorithm>
#include <set>

#include "internal/packwire/script_file.h"
#include "internal/promptsummary/analyse.h"
#include "internal/promptsummary/field.h"
#include "internal/promptsummary/split.h"
#include "internal/promptsummary/text.h"

namespace tovra::promptsummary {
namespace {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

const std::set<std::string>& KnownOpaque() {
  static const std::set<std::string> codes = {
      "eval_dynamic", "dynamic_command_word", "pipe_to_interpreter", "dash_c_dynamic", "interpreter_inline",
      "exec_forwarder", "shell_dialect", "alias_defined", "base64_pipe", "heredoc_to_interpreter",
      "procsub_exec", "parse_failed", "cap"};
  return codes;
}

bool ShellKeyword(std::string_view w) {
  return w == "fi" || w == "done" || w == "esac" || w == "}" || w == "{" || w == "then" || w == "do" ||
         w == "else" || w == ";;";
}

bool IsEscalationMatch(std::string_view m) {
  return m.starts_with("command_words:") || m.starts_with("pipeline:") || m == "tool_type:unclassified";
}
bool IsScopeMatch(std::string_view m) { return m == "tool" || m == "tool_type"; }

bool FindingEscalationOnly(const std::vector<std::string>& matches) {
  bool escalation = false;
  for (const auto& m : matches) {
    if (IsEscalationMatch(m)) {
      escalation = true;
    } else if (!IsScopeMatch(m)) {
      return false;
    }
  }
  return escalation;
}

bool HasScriptFile(const std::vector<std::string>& matches) {
  return std::ranges::any_of(matches, [](const std::string& m) { return packwire::IsScriptFileMatch(m); });
}

std::vector<std::vector<std::string>> CardHolding(const Input& in) {
  if (HasScriptFile(in.matched_on)) return in.hold_matched_on;
  std::vector<std::vector<std::string>> kept;
  for (const auto& f : in.hold_matched_on) {
    if (!HasScriptFile(f)) kept.push_back(f);
  }
  return kept.empty() ? in.hold_matched_on : kept;
}

std::vector<std::string> DynArgPrograms(const std::vector<std::vector<std::string>>& holding,
                                        const std::vector<std::string>& programs, const Masker& m) {
  const bool on_dyn = std::ranges::any_of(holding, [](const std::vector<std::string>& f) {
    return std::ranges::any_of(f, [](const std::string& e) { return e == "command_words:dyn" || e == "pipeline:dyn"; });
  });
  std::vector<std::string> out;
  if (!on_dyn) return out;
  for (const auto& p : programs) {
    if (out.size() == 3) break;
    auto f = Field(m.Command(p), 64).text;
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

bool RunsProgram(const SimpleCmd& c) {
  const int p = Program(c.toks);
  return p >= 0 && !ShellKeyword(c.toks[static_cast<std::size_t>(p)]);
}

std::string StripBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

std::string BinaryInContext(const std::vector<std::string>& toks, const Masker& m) {
  int idx = Program(toks);
  if (idx < 0) {
    for (std::size_t i = 0; i < toks.size(); ++i) {
      if (!IsRedirection(toks[i]) && !IsAssignment(toks[i])) {
        idx = static_cast<int>(i);
        break;
      }
    }
  }
  if (idx < 0) return "";
  std::string word;
  if (idx == 0) {
    word = m.Command(toks[0]);
  } else {
    const std::vector<std::string> before(toks.begin(), toks.begin() + idx);
    const std::string prefix = m.Command(Join(before, " "));
    const std::string full = m.Command(Join(before, " ") + " " + toks[static_cast<std::size_t>(idx)]);
    if (!full.starts_with(prefix + " ")) return std::string(kUnmaskableMarker);
    word = full.substr(prefix.size() + 1);
  }
  std::string u = Unquote(word);
  const auto blank = u.find_first_of(" \t\n\r\v\f");
  if (blank != std::string::npos) {
    const auto start = u.find_first_not_of(" \t\n\r\v\f");
    if (start == std::string::npos) {
      u.clear();
    } else {
      const auto stop = u.find_first_of(" \t\n\r\v\f", start);
      u = u.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    }
  }
  return BaseName(u);
}

bool HasRelativeOperand(const std::vector<std::string>& toks) {
  for (const auto& t : toks) {
    const std::string u = Unquote(t);
    if (u.empty() || u.starts_with("-") || IsAssignment(u) || IsRedirection(u) || u.starts_with("/") ||
        u.starts_with("~") || u.find("://") != std::string::npos)
      continue;
    if (u.find_first_of("/*?.") != std::string::npos) return true;
  }
  return false;
}

std::string Reason(const std::string& needle, const Input& in) {
  const auto& k = in.needle_kind;
  if (k == "tool") return "tool " + in.tool;
  if (k == "exec_binary") return "program \"" + needle + "\"";
  if (k == "path_prefix") return "path under \"" + needle + "\"";
  if (k == "path_suffix") return "path ending \"" + needle + "\"";
  if (k == "arg_contains" || k == "command_contains" || k == "exec_argv_contains") return "contains \"" + needle + "\"";
  if (k == "net_host_suffix" || k == "url_host_suffix") return "host \"" + needle + "\"";
  if (!in.matched_on.empty()) return "matched on " + Join(in.matched_on, ", ");
  return "matched rule " + HumaniseRuleID(in.rule_id);
}

}  // namespace

HoldReasonClass ClassifyHoldReason(const std::vector<std::vector<std::string>>& holding) {
  if (holding.empty()) return "";
  const bool all = std::ranges::all_of(holding, [](const std::vector<std::string>& f) { return FindingEscalationOnly(f); });
  return std::string(all ? kHoldEscalationOnly : kHoldLiteral);
}

Summary Build(const Input& in, const Masker* masker) {
  const Masker& m = OrDefault(masker);
  Summary s;
  bool changed = false;
  auto field = [&](std::string_view text, std::int64_t max) {
    auto f = Field(text, max);
    changed = changed || f.changed;
    return f;
  };
  s.agent = field(Blank(in.agent_label) ? "Unidentified agent" : in.agent_label, 60).text;
  const auto holding = CardHolding(in);
  s.hold_reason_class = ClassifyHoldReason(holding);
  s.script_file = ScriptReadLine(in.script_read.get(), &m);
  s.rule = field(Blank(in.rule_title) ? in.rule_id : in.rule_title, 120).text;
  const auto cwd = field(in.cwd, 60);
  s.cwd = cwd.text;
  std::optional<std::size_t> needle_at;
  if (!in.needle_pattern.empty() && in.needle_kind != "tool") needle_at = IndexFold(in.command, in.needle_pattern);
  std::set<std::string> opaque;
  for (const auto& c : in.opaque) {
    if (KnownOpaque().contains(c)) opaque.insert(c);
  }
  std::string shown;
  bool whole = false, long_cmd = false, indirect = false;
  std::string binary;
  if (in.is_shell) {
    const auto analysis = AnalyseShell(in.command);
    const auto words = AnalyseWords(analysis);
    opaque.insert(words.opaque.begin(), words.opaque.end());
    s.dyn_arg_programs = DynArgPrograms(holding, words.dyn_arg_progs, m);
    const auto split = SplitShell(in.command);
    opaque.insert(split.opaque.begin(), split.opaque.end());
    indirect = words.nested || split.indirect;
    const SimpleCmd* chosen = nullptr;
    for (const auto& c : split.cmds) {
      if (needle_at && static_cast<std::int64_t>(*needle_at) >= c.start && static_cast<std::int64_t>(*needle_at) < c.end) {
        chosen = &c;
        break;
      }
    }
    if (!chosen && !split.cmds.empty()) chosen = &split.cmds[0];
    if (chosen && !RunsProgram(*chosen)) {
      for (const auto& c : split.cmds) {
        if (RunsProgram(c)) {
          chosen = &c;
          break;
        }
      }
    }
    std::int64_t count = 0;
    for (const auto& c : split.cmds) count += RunsProgram(c) ? 1 : 0;
    count += words.extra_commands;
    s.more_commands = count - 1 > 0 ? count - 1 : 0;
    if (chosen) {
      const auto& t = chosen->toks;
      shown = Join({t.begin(), t.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(t.size(), 6))}, " ");
      long_cmd = t.size() > 6;
      whole = StripBlanks(Join(t, "")) == StripBlanks(in.command) && t.size() < 64;
      binary = BinaryInContext(t, m);
      if (const int p = Program(t); p >= 0) {
        const std::string& word = t[static_cast<std::size_t>(p)];
        s.program = Unquote(word);
        s.relative_operand = HasRelativeOperand({t.begin() + p + 1, t.end()});
        if (WordDynamic(word)) {
          if (const auto lp = LiteralProgram(in.command, word, chosen->start, words.top, split.cmds)) {
            s.resolved = ShortProgram(lp->second, 64);
          } else {
            s.program_dynamic = true;
          }
        }
      }
    }
    for (const auto& c : split.cmds) {
      const int p = Program(c.toks);
      if (p > 0 && (c.toks[static_cast<std::size_t>(p - 1)] == "-S" || c.toks[static_cast<std::size_t>(p - 1)] == "--split-string"))
        indirect = true;
    }
  } else {
    shown = in.command;
    binary = in.tool;
    whole = true;
  }
  const auto command = field(m.Command(shown), 160);
  s.command = command.text;
  s.binary = field(m.Command(binary), 64).text;
  if (!s.program.empty()) s.program = field(m.Command(s.program), 64).text;
  if (!s.resolved.empty()) s.resolved = field(m.Command(s.resolved), 64).text;
  s.command_whole = in.is_shell && whole && !long_cmd && !command.cut;
  const std::string needle = in.needle_pattern.empty() ? "" : field(m.Command(in.needle_pattern), 64).text;
  s.reason = field(Reason(needle, in), 160).text;
  if (!in.needle_kind.empty()) {
    s.match = field(needle.empty() ? in.needle_kind : in.needle_kind + ":" + needle, 160).text;
  } else if (!in.matched_on.empty()) {
    s.match = field(Join(in.matched_on, ","), 160).text;
  }
  s.opaque.assign(opaque.begin(), opaque.end());
  std::string tool_part, keys_part;
  if (in.unknown_shell_tool || !in.other_keys.empty()) {
    tool_part = field(in.tool, 64).text;
    if (tool_part.empty()) tool_part = "unnamed tool";
    if (!in.other_keys.empty()) keys_part = "+ " + field(Join(in.other_keys, ", "), 160).text;
  }
  const auto line = in.needle_pattern.empty() ? JoinCapped(160, {tool_part, keys_part, s.command})
                                              : JoinCapped(160, {s.reason, tool_part, keys_part, s.command});
  s.line = line.text;
  s.exact = !in.unknown_shell_tool && in.other_keys.empty() && whole && !long_cmd && !command.cut && !cwd.cut &&
            !line.cut && !changed && !indirect && s.opaque.empty() && s.more_commands == 0;
  return s;
}

}  // namespace tovra::promptsummary
