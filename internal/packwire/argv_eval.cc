#include "internal/packwire/argv_eval.h"

#include <algorithm>

#include "internal/packwire/pins.h"

namespace tovra::packwire {
namespace {

constexpr std::string_view kShells[] = {"sh",  "bash", "zsh", "dash", "ksh", "mksh",
                                        "fish", "csh", "tcsh", "ash", "busybox-sh"};
constexpr std::string_view kWrappers[] = {
    "sudo",   "doas",      "env",  "nice",    "nohup",     "builtin", "unbuffer", "noglob",  "nocorrect", "time",
    "command", "exec",     "arch", "busybox", "timeout",   "stdbuf",  "ionice",   "caffeinate", "taskset", "chrt",
    "setsid", "aws-vault", "op",   "doppler", "infisical", "chamber", "sops",     "envchain", "saml2aws"};
struct Subcommand {
  std::string_view wrapper;
  std::string_view sub;
};
constexpr Subcommand kSubcommands[] = {{"op", "run"},          {"doppler", "run"},   {"infisical", "run"},
                                       {"saml2aws", "exec"},   {"aws-vault", "exec"}, {"chamber", "exec"},
                                       {"sops", "exec-env"}};

template <std::size_t N>
bool In(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

// Only "/" separates; a backslash does not.
std::string ArgvBase(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return p.empty() ? std::string("/") : std::string(p);
}

bool IsWrapped(std::string_view base, const std::vector<std::string>& argv) {
  if (!In(kWrappers, base)) return false;
  for (const Subcommand& s : kSubcommands) {
    if (s.wrapper == base) return argv.size() > 1 && argv[1] == s.sub;
  }
  return true;
}

void SortIds(std::vector<std::string>& ids) { std::sort(ids.begin(), ids.end()); }

}  // namespace

bool ArgvIdentity::PinsReadable(const std::vector<ExecIdentity>& pins) const {
  for (const ExecIdentity& pin : pins) {
    const std::string shape = ExecIdentityShape(pin).shape;
    if (shape == kShapeCDHash && cdhash.empty()) return false;
    if ((shape == kShapeSigningTeam || shape == kShapeSigningPlatform) && signing_id.empty()) return false;
  }
  return true;
}

bool ShellHasDashC(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a == "--" || a == "-" || a == "+") return false;
    if (a.starts_with("--")) continue;
    if (a.starts_with('+')) {
      if (a.back() == 'o' || a.back() == 'O') ++i;
      continue;
    }
    if (!a.starts_with('-')) return false;
    if (a.find('c', 1) != std::string::npos) return true;
    if (a.back() == 'o' || a.back() == 'O') ++i;
  }
  return false;
}

std::string ArgvNotApplicable(const Match& m, std::string_view tool_name, bool identity_supplied) {
  if (!m.exec_argv_tokens.empty()) return "exec_argv_tokens is not evaluated yet";
  if (m.command_words.empty() && m.exec_identities.empty()) return "no command_words clause";
  if (!m.command_contains.empty()) return "command_contains reads the hook's command text";
  if (!m.arg_contains.empty()) return "arg_contains reads the hook's tool input";
  if (!m.path_prefixes.empty() || !m.path_suffixes.empty()) {
    return "path clauses read the hook's canonical and inferred paths";
  }
  if (!m.url_host_suffixes.empty()) return "url_host_suffixes reads the hook's tool input";
  if (!m.pipeline.empty()) return "pipeline: one exec argv is one process, never a pipeline";
  if (std::any_of(m.command_words.begin(), m.command_words.end(),
                  [](const WordPattern& w) { return !w.env_binds.empty(); })) {
    return "env_binds reads the hook's environment bindings; an exec argv carries none";
  }
  if (!m.exec_argv_contains.empty() || !m.net_host_suffixes.empty() ||
      (!m.exec_binaries.empty() && m.exec_identities.empty())) {
    return "kernel-lane kinds need an exec or net event; a words event is a tool call";
  }
  if (!m.tools.empty() && tool_name.empty()) return "tools clause and no tool name supplied";
  if (!m.tools.empty() && !AnyGlob(m.tools, tool_name)) {
    return "tools clause does not name " + std::string(tool_name);
  }
  if (!m.tool_types.empty() && std::find(m.tool_types.begin(), m.tool_types.end(), "cli") == m.tool_types.end()) {
    return "tool_types excludes cli; an executed argv is a command";
  }
  if (!m.exec_identities.empty() && !identity_supplied) return std::string(kSkipNoIdentity);
  return "";
}

ArgvResult EvaluateArgvWithIdentity(const std::vector<std::string>& argv, std::string_view tool_name, Time now,
                                    const Pack& pack, const ArgvIdentity& identity) {
  ArgvResult out;
  ArgvEvaluation& ev = out.evaluation;
  std::string base;
  if (argv.empty() || argv[0].empty()) {
    ev.status = "empty";
  } else {
    base = ArgvBase(argv[0]);
    const std::string_view name =
        base.starts_with('-') && In(kShells, std::string_view(base).substr(1)) ? std::string_view(base).substr(1)
                                                                             : std::string_view(base);
    if (In(kShells, name) && ShellHasDashC(std::vector<std::string>(argv.begin() + 1, argv.end()))) {
      ev.status = "shell_text";
      ev.program = base;
    } else if (IsWrapped(base, argv)) {
      ev.status = "wrapped";
      ev.program = base;
    } else {
      ev.status = "evaluated";
    }
  }
  Pack working = pack;
  working.rules.clear();
  const ExecIdentityObserved observed{identity.signing_id, identity.team_id, identity.platform, identity.cdhash};
  for (const Rule& rule : pack.rules) {
    std::string reason = ArgvNotApplicable(rule.match, tool_name, identity.Supplied());
    if (!reason.empty()) {
      ev.skipped.push_back({rule.id, std::move(reason)});
      continue;
    }
    ev.applicable.push_back(rule.id);
    const Rule* use = &rule;
    Rule filled;
    if (!rule.match.exec_identities.empty()) {
      if (ExecIdentityMatches(rule.match.exec_identities, observed)) {
        ev.identity_matched.push_back(rule.id);
        // The pinned identity stands for the program name.
        filled = rule;
        for (WordPattern& clause : filled.match.command_words) clause.programs = {"*"};
        use = &filled;
      } else {
        ev.identity_mismatched.push_back(rule.id);
      }
    }
    if (ev.status == "evaluated") working.rules.push_back(*use);
  }
  std::stable_sort(ev.skipped.begin(), ev.skipped.end(),
                   [](const ArgvSkipped& a, const ArgvSkipped& b) { return a.rule_id < b.rule_id; });
  SortIds(ev.applicable);
  SortIds(ev.identity_matched);
  SortIds(ev.identity_mismatched);
  if (ev.status != "evaluated") {
    out.result = Evaluate(working, Event{}, now);
    return out;
  }
  ev.word.prog = base;
  ev.word.argv.assign(argv.begin() + 1, argv.end());
  ev.word.origin = "top";
  Event event;
  event.tool_name = std::string(tool_name);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) event.declared_command.push_back(' ');
    event.declared_command.append(argv[i]);
  }
  event.command_words = {ev.word};
  event.command_words_status = "ok";
  event.exec_signing_id = identity.signing_id;
  event.exec_team_id = identity.team_id;
  event.exec_platform_binary = identity.platform;
  event.exec_cdhash = identity.cdhash;
  out.result = Evaluate(working, event, now);
  return out;
}

}  // namespace tovra::packwire
