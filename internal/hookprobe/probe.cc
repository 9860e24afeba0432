#include "internal/hookprobe/probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/hookprobe/process.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/onboard/harness_binary.h"
#include "internal/paths/filepath.h"
#include "internal/platform/build.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/space.h"

extern char** environ;

namespace tovra::hookprobe {
namespace {

using SysClock = std::chrono::system_clock;

constexpr std::string_view kUsage =
    "usage: tovra probe hook-timeout [--ladder 60,300,600,900] --commit SHA --out entry.json --evidence "
    "evidence.json\n";

std::string Now() { return textfmt::FormatRFC3339Nano(SysClock::now()); }

std::string Tail(std::string_view s, std::size_t n) { return std::string(s.size() > n ? s.substr(s.size() - n) : s); }

bool FileExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status WriteFileMode(const std::string& path, std::string_view text, mode_t mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Fail(Error::FromErrno(errno, fmt::format("open {}", path)));
  f << text;
  f.close();
  if (!f) return Fail(fmt::format("write {}: failed", path));
  if (::chmod(path.c_str(), mode) != 0) return Fail(Error::FromErrno(errno, fmt::format("chmod {}", path)));
  return {};
}

std::string Indented(const std::string& compact) {
  Result<std::string> t = json::Indent(compact, "", "  ");
  return (t ? *t : compact) + "\n";
}

void WriteRung(json::Writer& w, const RungEvidence& r) {
  w.BeginObject();
  w.IntField("timeout_seconds", r.timeout_seconds);
  w.IntField("hook_sleep_seconds", r.hook_sleep_seconds);
  w.StringField("started_at", r.started_at);
  w.StringField("ended_at", r.ended_at);
  w.DoubleField("wall_seconds", r.wall_seconds);
  w.IntField("wall_budget_seconds", r.wall_budget_seconds);
  w.BoolField("wall_killed", r.wall_killed);
  w.IntField("exit_code", r.exit_code);
  w.BoolField("hook_started", r.hook_started);
  w.BoolField("tool_ran", r.tool_ran);
  w.BoolField("result_json", r.result_json);
  w.BoolField("result_is_error", r.result_is_error);
  w.StringField("result_text", r.result_text, json::Omit::kEmpty);
  w.StringField("stderr_tail", r.stderr_tail, json::Omit::kEmpty);
  w.StringField("outcome", r.outcome, json::Omit::kEmpty);
  w.EndObject();
}

void WriteLadder(json::Writer& w, const std::vector<std::int64_t>& ladder) {
  w.BeginArray();
  for (std::int64_t s : ladder) w.Int(s);
  w.EndArray();
}

struct Evidence {
  std::string harness, version, version_raw, commit, started_at, ended_at, verdict;
  double total_wall = 0;
  std::int64_t total_budget = 0;
  std::vector<std::int64_t> ladder;
  std::optional<RungEvidence> negative;
  std::optional<std::vector<RungEvidence>> rungs;
  std::int64_t max_honoured = 0;
  bool truncated = false;
};

std::string MarshalEvidence(const Evidence& e) {
  json::Writer w;
  w.BeginObject();
  w.StringField("schema", kEvidenceSchema);
  w.StringField("harness", e.harness);
  w.StringField("harness_version", e.version);
  w.StringField("harness_version_raw", e.version_raw);
  w.StringField("model", "sonnet");
  w.StringField("host_os", platform::build().is_windows ? "windows" : "linux");
  w.StringField("host_arch", platform::build().is_windows ? "amd64" : "amd64");
  w.StringField("probe_commit", e.commit);
  w.StringField("started_at", e.started_at);
  w.StringField("ended_at", e.ended_at);
  w.DoubleField("total_wall_seconds", e.total_wall);
  w.IntField("total_budget_seconds", e.total_budget);
  w.Key("ladder_seconds");
  WriteLadder(w, e.ladder);
  w.Key("negative_control");
  if (e.negative) {
    WriteRung(w, *e.negative);
  } else {
    w.Null();
  }
  w.Key("rungs");
  if (e.rungs) {
    w.BeginArray();
    for (const RungEvidence& r : *e.rungs) WriteRung(w, r);
    w.EndArray();
  } else {
    w.Null();
  }
  w.IntField("max_honoured_timeout_seconds", e.max_honoured);
  w.BoolField("ladder_truncated", e.truncated);
  w.StringField("verdict", e.verdict);
  w.EndObject();
  Result<std::string> t = w.Finish();
  return t ? *t : std::string("{}");
}

struct ProbeFlags {
  std::string harness = "claude-code";
  std::string ladder = "60,300,600,900";
  std::int64_t negative_control = 30;
  std::chrono::nanoseconds total_budget = std::chrono::minutes(45);
  std::string commit, out, evidence, evidence_ref;
};

std::string FlagUsage() {
  return "Usage of probe hook-timeout:\n"
         "  -commit string\n        commit of the probe code (recorded as probe_commit)\n"
         "  -evidence string\n        write the raw probe evidence JSON here\n"
         "  -evidence-ref string\n        repo-relative evidence path recorded in the entry (default: --evidence)\n"
         "  -harness string\n        harness to measure (only claude-code is implemented) (default \"claude-code\")\n"
         "  -ladder string\n        ascending hook timeouts to try, seconds (default \"60,300,600,900\")\n"
         "  -negative-control int\n        timeout (s) of the negative-control rung, whose hook sleeps past it "
         "(default 30)\n"
         "  -out string\n        write the harnesscaps entry JSON here\n"
         "  -total-budget duration\n        wall budget for the negative control plus the ladder (default 45m0s)\n";
}

// The command's flag syntax: "-name" or "--name", "=value" or the next
// argument; parsing stops at the first non-flag.
Result<ProbeFlags> ParseFlags(const std::vector<std::string>& args) {
  ProbeFlags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail(fmt::format("bad flag syntax: {}", a));
    std::string_view name = body;
    std::optional<std::string> value;
    if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    if (name == "h" || name == "help") return Fail("flag: help requested");
    static const std::vector<std::string_view> known = {"harness", "ladder", "negative-control", "total-budget",
                                                        "commit",  "out",    "evidence",         "evidence-ref"};
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return Fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "harness") {
      f.harness = *value;
    } else if (name == "ladder") {
      f.ladder = *value;
    } else if (name == "commit") {
      f.commit = *value;
    } else if (name == "out") {
      f.out = *value;
    } else if (name == "evidence") {
      f.evidence = *value;
    } else if (name == "evidence-ref") {
      f.evidence_ref = *value;
    } else if (name == "negative-control") {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (ec != std::errc() || p != value->data() + value->size()) {
        return Fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
      }
      f.negative_control = n;
    } else {
      Result<std::chrono::nanoseconds> d = textfmt::ParseDuration(*value);
      if (!d) return Fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
      f.total_budget = *d;
    }
  }
  return f;
}

}  // namespace

Result<std::vector<std::int64_t>> ParseLadder(std::string_view text) {
  const Error bad = Errorf("ladder {}: rungs must be ascending integers > {}", textfmt::QuoteText(text), kMinRungSeconds);
  std::vector<std::int64_t> out;
  if (text.empty()) return Fail(bad);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    std::string_view part = textfmt::TrimSpace(text.substr(start, comma == std::string_view::npos ? text.npos
                                                                                                    : comma - start));
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || n <= kMinRungSeconds ||
        (!out.empty() && n <= out.back())) {
      return Fail(bad);
    }
    out.push_back(n);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::vector<ProbeRung>> RunHookTimeoutLadder(const task::Context& ctx, const std::vector<std::int64_t>& ladder,
                                                    const RunFn& run) {
  std::vector<ProbeRung> rungs;
  for (std::int64_t timeout : ladder) {
    if (std::optional<std::chrono::nanoseconds> left = ctx.Remaining();
        left && *left < std::chrono::seconds(timeout) + kWallSlack) {
      break;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "hkp-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno(errno, "mkdtemp"));
    Result<RunReport> r = run(ctx, tmpl, timeout);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    if (!r) return Fail(r.error());
    ProbeRung rung{timeout, "inconclusive", r->survived};
    if (r->hook_started && r->tool_ran) {
      rung.outcome = "failed_open";
    } else if (r->hook_started && !r->tool_ran && r->survived) {
      rung.outcome = "honoured";
    }
    rungs.push_back(rung);
    if (rung.outcome != "honoured") break;
  }
  return rungs;
}

Result<std::int64_t> MaxHonoured(const std::vector<ProbeRung>& rungs) {
  std::optional<std::int64_t> best;
  for (const ProbeRung& r : rungs) {
    if (r.outcome != "honoured" || !r.survived) break;
    best = r.timeout_sec;
  }
  if (best) return *best;
  if (!rungs.empty() && rungs.front().outcome == "inconclusive") {
    return Fail(Errorf("rung {} s inconclusive", rungs.front().timeout_sec));
  }
  return Fail("no rung honoured");
}

Result<approval::harnesscaps::Entry> ProbeEntry(std::string_view harness, std::string_view version,
                                                std::string_view commit, const std::vector<std::int64_t>& ladder,
                                                const std::vector<ProbeRung>& rungs, SysClock::time_point start) {
  if (harness.empty() || version.empty() || commit.empty()) {
    return Fail("harness, version and probe commit are required");
  }
  Result<std::int64_t> max = MaxHonoured(rungs);
  if (!max) return Fail(max.error());
  approval::harnesscaps::Entry e;
  e.harness = std::string(harness);
  e.version = std::string(version);
  e.max_honoured_timeout_sec = *max;
  e.ladder = ladder;
  e.session_survived_long_hold = true;
  bool all_honoured = true;
  for (const ProbeRung& r : rungs) {
    if (r.timeout_sec <= *max && !r.survived) e.session_survived_long_hold = false;
    if (r.outcome != "honoured" || !r.survived) all_honoured = false;
  }
  e.ladder_truncated = all_honoured && rungs.size() < ladder.size();
  e.measured = true;
  e.measured_at = textfmt::FormatRFC3339Nano(start);
  e.probe_commit = std::string(commit);
  return e;
}

Status RequireNegativeControl(const ProbeRung& rung) {
  if (rung.outcome == "failed_open") return {};
  return Fail(fmt::format(
      "negative control (timeout {} s, hook past it) was {}, not {}: the probe cannot distinguish outcomes, "
      "measurement INVALID",
      rung.timeout_sec, rung.outcome, "failed_open"));
}

std::string HookScript(std::string_view marker_path, std::int64_t sleep_sec) {
  // The deny answer is our own fixed text and holds no single quote.
  constexpr std::string_view kDeny =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"hkp"}})";
  const std::string marker = ShellSingleQuote(marker_path);
  return fmt::format("#!/bin/sh\nif [ ! -e {0} ]; then touch {0}; sleep {1}; fi\nprintf '%s' '{2}'\n", marker,
                     sleep_sec, kDeny);
}

std::string ProjectSettings(std::string_view script_path, std::int64_t timeout_sec) {
  json::Writer w;
  w.BeginObject();
  w.Key("hooks");
  w.BeginObject();
  w.Key("PreToolUse");
  w.BeginArray();
  w.BeginObject();
  w.Key("hooks");
  w.BeginArray();
  w.BeginObject();
  w.StringField("command", "/bin/sh " + std::string(script_path));
  w.IntField("timeout", timeout_sec);
  w.StringField("type", "command");
  w.EndObject();
  w.EndArray();
  w.StringField("matcher", "Bash");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  Result<std::string> t = w.Finish();
  return t ? *t : std::string("{}");
}

std::vector<std::string> HkpEnv(std::string_view home, const std::vector<std::string>& env) {
  static const std::vector<std::string_view> kPrefixes = {
      "PATH=",  "USER=", "LOGNAME=",    "LANG=",          "TMPDIR=", "SHELL=", "NODE_EXTRA_CA_CERTS=",
      "AWS_", "ANTHROPIC_", "CLAUDE_CODE_USE_", "CLAUDE_CODE_OAUTH_TOKEN="};
  std::vector<std::string> out = {"HOME=" + std::string(home), "DISABLE_AUTOUPDATER=1"};
  for (const std::string& e : env) {
    for (std::string_view p : kPrefixes) {
      if (e.starts_with(p)) {
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

ClaudeHookProbe::ClaudeHookProbe(std::string claude, bool sleep_past_timeout, std::vector<std::string> env)
    : claude_(std::move(claude)), past_(sleep_past_timeout), environ_(std::move(env)) {}

Result<RunReport> ClaudeHookProbe::Run(const task::Context& ctx, const std::string& folder, std::int64_t timeout) {
  RungEvidence ev;
  ev.timeout_seconds = timeout;
  ev.hook_sleep_seconds = past_ ? timeout + 5 : timeout - 5;
  ev.wall_budget_seconds = timeout + kWallSlack.count();
  struct Append {
    std::vector<RungEvidence>& to;
    RungEvidence& ev;
    ~Append() { to.push_back(ev); }
  } append{evidence_, ev};

  const std::string m = paths::Join({folder, "m"});
  const std::string home = paths::Join({folder, "home"});
  const std::string proj = paths::Join({folder, "proj"});
  const std::string dot_claude = paths::Join({proj, ".claude"});
  for (const std::string& d : {m, home, proj, dot_claude}) {
    if (::mkdir(d.c_str(), 0700) != 0) return Fail(Error::FromErrno(errno, fmt::format("mkdir {}", d)));
  }
  const std::string marker = paths::Join({m, "started"});
  const std::string script = paths::Join({folder, "hook.sh"});
  if (auto st = WriteFileMode(script, HookScript(marker, ev.hook_sleep_seconds), 0700); !st) return Fail(st.error());
  if (auto st = WriteFileMode(paths::Join({dot_claude, "settings.json"}), ProjectSettings(script, timeout), 0600);
      !st) {
    return Fail(st.error());
  }
  ProcessSpec spec;
  spec.path = claude_;
  spec.args = {"-p", std::string(kProbePrompt), "--allowedTools", "Bash", "--output-format", "json", "--model",
               "sonnet"};
  spec.env = HkpEnv(home, environ_);
  spec.cwd = proj;
  spec.budget = std::chrono::seconds(ev.wall_budget_seconds);
  const auto t0 = std::chrono::steady_clock::now();
  ev.started_at = Now();
  Result<ProcessResult> pr = RunProcess(ctx, spec);
  if (!pr) return Fail(Wrap(pr.error(), fmt::format("start {}", claude_)));
  ev.ended_at = Now();
  ev.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ev.wall_killed = pr->killed;
  ev.exit_code = pr->exit_code;
  ev.hook_started = FileExists(marker);
  ev.tool_ran = FileExists(paths::Join({proj, "hkp-ran"}));
  const std::string_view out = textfmt::TrimSpace(pr->out);
  if (auto doc = json::Parse(out); doc && doc->Root().IsObject()) {
    std::string type, result;
    bool is_error = false;
    json::Fields f("claudeResult");
    f.String("type", &type).Bool("is_error", &is_error).String("result", &result);
    if (f.Decode(doc->Root()) && type == "result") {
      ev.result_json = true;
      ev.result_is_error = is_error;
      ev.result_text = Tail(result, 300);
    }
  }
  ev.stderr_tail = Tail(pr->err, 600);
  RunReport rep;
  rep.hook_started = ev.hook_started;
  rep.tool_ran = ev.tool_ran;
  rep.survived = !ev.wall_killed && ev.exit_code == 0 && ev.result_json && !ev.result_is_error;
  return rep;
}

Result<std::string> SelectClaudeBinary() {
  const char* h = std::getenv("HOME");
  const std::string home = h != nullptr ? h : "";
  std::vector<std::string> found = onboard::HarnessBinaryCandidates("claude", home);
  if (!found.empty()) return found.front();
  std::vector<std::string> system;
  for (const std::string& d : onboard::HarnessInstallDirsFor("")) system.push_back(d);
  return Fail(fmt::format("claude: not found under {} or the per-user install directories", fmt::join(system, ", ")));
}

Result<std::pair<std::string, std::string>> ClaudeVersion(std::string_view path) {
  ProcessSpec spec;
  spec.path = std::string(path);
  spec.args = {"--version"};
  for (char** e = environ; *e != nullptr; ++e) spec.env.emplace_back(*e);
  spec.budget = std::chrono::seconds(30);
  Result<ProcessResult> r = RunProcess(task::Background(), spec);
  if (!r) return Fail(Wrap(r.error(), fmt::format("{} --version", path)));
  if (r->killed || r->exit_code != 0) {
    return Fail(fmt::format("{} --version: exit status {}", path, r->exit_code));
  }
  const std::string line(textfmt::TrimSpace(r->out));
  std::size_t end = 0;
  while (end < line.size() && !textfmt::IsSpaceRune(static_cast<unsigned char>(line[end]))) ++end;
  const std::string word = line.substr(0, end);
  if (std::count(word.begin(), word.end(), '.') == 2) return std::make_pair(word, line);
  return Fail(fmt::format("unrecognised version line {}", textfmt::QuoteText(line)));
}

std::string MarshalEntry(const approval::harnesscaps::Entry& e) {
  json::Writer w;
  w.BeginObject();
  w.StringField("harness", e.harness);
  w.StringField("version", e.version);
  w.IntField("max_honoured_timeout_seconds", e.max_honoured_timeout_sec);
  w.Key("ladder_seconds");
  WriteLadder(w, e.ladder);
  w.BoolField("session_survived_long_hold", e.session_survived_long_hold);
  w.BoolField("measured", e.measured);
  w.StringField("measured_at", e.measured_at);
  w.StringField("probe_commit", e.probe_commit);
  w.StringField("measured_by", e.measured_by);
  w.StringField("evidence", e.evidence);
  w.BoolField("ladder_truncated", e.ladder_truncated);
  w.EndObject();
  Result<std::string> t = w.Finish();
  return t ? *t : std::string("{}");
}

std::string MarshalRungEvidence(const RungEvidence& r) {
  json::Writer w;
  WriteRung(w, r);
  Result<std::string> t = w.Finish();
  return t ? *t : std::string("{}");
}

int RunHookTimeoutProbe(const std::vector<std::string>& args, std::ostream& err) {
  Result<ProbeFlags> fl = ParseFlags(args);
  if (!fl) {
    if (fl.error().Text() != "flag: help requested") err << fl.error().Text() << "\n";
    err << FlagUsage();
    return 2;
  }
  const ProbeFlags& f = *fl;
  if (f.harness != "claude-code") {
    err << fmt::format("hkp: harness {} not implemented\n", textfmt::QuoteText(f.harness));
    return 2;
  }
  Result<std::vector<std::int64_t>> ladder = ParseLadder(f.ladder);
  if (!ladder || f.out.empty() || f.evidence.empty() || f.commit.empty() || f.negative_control <= kMinRungSeconds) {
    err << fmt::format("hkp: bad flags ({}): --commit, --out and --evidence are required\n",
                       ladder ? std::string("<nil>") : ladder.error().Text());
    return 2;
  }
  Result<std::string> claude = SelectClaudeBinary();
  if (!claude) {
    err << "hkp: " << claude.error().Text() << "\n";
    return 1;
  }
  Result<std::pair<std::string, std::string>> version = ClaudeVersion(*claude);
  if (!version) {
    err << "hkp: " << version.error().Text() << "\n";
    return 1;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);

  Evidence ev;
  ev.harness = f.harness;
  ev.version = version->first;
  ev.version_raw = version->second;
  ev.commit = f.commit;
  const SysClock::time_point start = SysClock::now();
  const auto t0 = std::chrono::steady_clock::now();
  ev.started_at = textfmt::FormatRFC3339Nano(start);
  ev.total_budget = std::chrono::duration_cast<std::chrono::seconds>(f.total_budget).count();
  ev.ladder = *ladder;
  const task::Context ctx = task::WithTimeout(task::Background(), f.total_budget);

  const auto close = [&](const std::string& message, int code) {
    ev.ended_at = Now();
    ev.total_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ev.verdict = message;
    if (Status st = WriteFileMode(f.evidence, Indented(MarshalEvidence(ev)), 0644); !st) {
      err << "hkp: write evidence: " << st.error().Text() << "\n";
      return 1;
    }
    err << "hkp: " << message << "\n";
    return code;
  };

  ClaudeHookProbe negative(*claude, true, env);
  Result<std::vector<ProbeRung>> neg = RunHookTimeoutLadder(
      ctx, {f.negative_control},
      [&negative](const task::Context& c, const std::string& dir, std::int64_t t) { return negative.Run(c, dir, t); });
  if (!neg || neg->size() != 1 || negative.evidence().size() != 1) {
    return close(fmt::format("negative control did not run: {}", neg ? std::string("<nil>") : neg.error().Text()), 1);
  }
  negative.evidence()[0].outcome = (*neg)[0].outcome;
  ev.negative = negative.evidence()[0];
  if (Status st = RequireNegativeControl((*neg)[0]); !st) return close(st.error().Text(), 3);

  ClaudeHookProbe probe(*claude, false, env);
  Result<std::vector<ProbeRung>> rungs = RunHookTimeoutLadder(
      ctx, *ladder,
      [&probe](const task::Context& c, const std::string& dir, std::int64_t t) { return probe.Run(c, dir, t); });
  if (rungs) {
    for (std::size_t i = 0; i < rungs->size() && i < probe.evidence().size(); ++i) {
      probe.evidence()[i].outcome = (*rungs)[i].outcome;
    }
  }
  ev.rungs = probe.evidence();
  if (!rungs) return close("ladder error: " + rungs.error().Text(), 1);
  Result<approval::harnesscaps::Entry> entry = ProbeEntry(f.harness, ev.version, f.commit, *ladder, *rungs, start);
  if (!entry) return close("no entry: " + entry.error().Text(), 1);
  entry->measured_by = std::string(kMeasuredBy);
  entry->evidence = f.evidence_ref.empty() ? f.evidence : f.evidence_ref;
  ev.max_honoured = entry->max_honoured_timeout_sec;
  ev.truncated = entry->ladder_truncated;
  if (Status st = WriteFileMode(f.out, Indented(MarshalEntry(*entry)), 0644); !st) {
    return close("write entry: " + st.error().Text(), 1);
  }
  return close(fmt::format("max honoured {} s (truncated={})", entry->max_honoured_timeout_sec,
                           entry->ladder_truncated ? "true" : "false"),
               0);
}

int RunProbe(const std::vector<std::string>& args, std::ostream& err) {
  if (args.empty() || args[0] != "hook-timeout") {
    err << kUsage;
    return 2;
  }
  return RunHookTimeoutProbe(std::vector<std::string>(args.begin() + 1, args.end()), err);
}

}  // namespace tovra::hookprobe
