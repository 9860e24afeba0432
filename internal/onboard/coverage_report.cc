#include "internal/onboard/coverage_report.h"

#include <ostream>

#include <fmt/format.h>

#include "internal/json/writer.h"
#include "internal/onboard/claude_paths.h"
#include "internal/onboard/codex_trust.h"
#include "internal/onboard/codex_writer.h"
#include "internal/onboard/cursor_writer.h"
#include "internal/paths/paths.h"

namespace tovra::onboard {
namespace {

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool Degraded(const OnboardResult& r) { return r.lanes.hook && VerdictDiscarded(r.lanes, ExpectedFor(r.harness)); }

void RegistryLine(std::ostream& out, std::string_view platform) {
  const std::string reg = RegistryLaneSummary(platform);
  if (!reg.empty()) out << fmt::format("      registry: {}\n", reg);
}

void PrintGroup(std::ostream& out, const std::vector<const OnboardResult*>& group, std::string_view head,
                const std::vector<std::string_view>& lines, std::string_view home, bool codex_hooks_path) {
  if (group.empty()) return;
  out << fmt::format(fmt::runtime(head), group.size());
  for (std::string_view line : lines) out << line << "\n";
  out << "\n";
  for (const OnboardResult* r : group) {
    const std::string path = codex_hooks_path && r->harness == "codex" ? CodexHooksJSONPath(home) : r->path;
    out << fmt::format("    {} → {}\n", r->harness, path);
  }
}

void WriteLanes(json::Writer& w, const LaneCoverage& l, bool supports) {
  w.BeginObject();
  w.BoolField("intent", l.intent);
  w.BoolField("hook", l.hook);
  w.BoolField("trust", l.trust);
  w.BoolField("hook_enforceable", l.hook_enforceable, json::Omit::kEmpty);
  if (!supports) {
    if (!l.hook_events_missing.empty()) {
      w.Key("hook_events_missing");
      w.BeginArray();
      for (const auto& e : l.hook_events_missing) w.String(e);
      w.EndArray();
    }
    if (!l.hook_inert.empty()) {
      w.Key("hook_inert");
      w.BeginArray();
      for (const auto& e : l.hook_inert) w.String(e);
      w.EndArray();
    }
    w.StringField("hook_unknown", l.hook_unknown, json::Omit::kEmpty);
    w.IntField("hook_managed_events", l.hook_managed_events, json::Omit::kEmpty);
    w.BoolField("hook_user_owned", l.hook_user_owned, json::Omit::kEmpty);
    w.StringField("hook_note", l.hook_note, json::Omit::kEmpty);
  }
  w.BoolField("hook_verdict", l.hook_verdict, json::Omit::kEmpty);
  if (!supports) w.StringField("hook_rating", l.hook_rating, json::Omit::kEmpty);
  w.EndObject();
}

void WriteEntries(json::Writer& w, std::string_view key, const std::vector<InstalledHarness>& list) {
  w.Key(key);
  w.BeginArray();
  for (const auto& h : list) {
    w.BeginObject();
    w.StringField("platform", h.platform);
    w.StringField("evidence", h.evidence);
    w.StringField("class", h.klass);
    w.StringField("reason", h.reason);
    w.StringField("registry", RegistryLaneSummary(h.platform), json::Omit::kEmpty);
    w.EndObject();
  }
  w.EndArray();
}

void WriteStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

json::Writer ReportWriter() {
  return json::Writer(json::WriterOptions{.escape_html = true, .indented = true, .prefix = "", .indent = "  "});
}

void Emit(std::ostream& out, json::Writer& w) {
  auto text = w.Finish();
  if (text) out << *text << "\n";
}

}  // namespace

std::vector<std::string> DegradedDiagnosis(std::string_view harness) {
  if (harness != "grok-build" && ExpectedFor(harness).hook_verdict) {
    return {"capture works; the VERDICT CANNOT LAND: the PreToolUse entry reaches tovra-hook",
            "but as the harness runs it the exit-2 deny is lost (no --enforce, a swallowed",
            "exit code, a timeout below the floor, a matcher the harness never matches).",
            "Fix: tovra onboard --repair-hooks   (rewrites the ship-path entry in place)"};
  }
  if (harness == "cursor") {
    return {"capture works; ENFORCEMENT CANNOT: the preToolUse hook reaches tovra-hook",
            "but its STDOUT — Cursor's only verdict channel — is redirected, piped, or",
            "captured, so {\"permission\":\"deny\"} never reaches the harness.",
            fmt::format("Fix: tovra onboard --repair-hooks   (rewrites it to {})", Quoted(CursorHookCommand()))};
  }
  if (harness == "grok-build") {
    return {"capture works; the VERDICT CANNOT LAND: the PreToolUse entry in tovra.json reaches",
            "tovra-hook but as Grok Build runs it the exit-2 deny is lost (not --claude, no",
            "--enforce, a swallowed exit code, a timeout below 2 s, a matcher other than Bash).",
            "Fix: tovra onboard --repair-hooks   (rewrites Tovra's own hook file in place)"};
  }
  return {"capture works; ENFORCEMENT CANNOT: the PreToolUse hook discards",
          "tovra-hook's verdict (stdout redirected, a swallowed exit code,", "or no --enforce).",
          fmt::format("Fix: tovra onboard --repair-hooks   (rewrites it to {})", Quoted(ClaudeHookCommand()))};
}

void PrintCoverageInconclusiveText(std::ostream& out, const Error& err) {
  out << "\n  Tovra capture coverage: INCONCLUSIVE\n\n";
  out << fmt::format("    Could not resolve the home directory of a real user: {}\n", err.Text());
  out << "    Nothing was inspected, so nothing is known. This is NOT a clean result.\n\n";
  out << "    If this ran from a script or a service with nobody logged in,\n";
  out << "    re-run it when a console user is present, or as `sudo -u <user> tovra coverage`.\n\n";
}

void PrintCoverageInconclusive(std::ostream& out, const Error& err) {
  json::Writer w = ReportWriter();
  w.BeginObject();
  w.BoolField("inconclusive", true);
  w.StringField("inconclusive_reason", err.Text());
  w.EndObject();
  Emit(out, w);
}

void PrintCoverageReport(std::ostream& out, const CoverageReportInput& in) {
  const CoverageExtras& x = in.extras;
  out << fmt::format("\n  Tovra capture coverage of {}  ({} present · {} guarded · {} UNGUARDED · {} UNCOVERED)\n\n",
                     in.home, in.present, in.guarded, in.unguarded.size(), x.uncovered.size());
  for (const OnboardResult& r : in.results) {
    const LaneCoverage expected = ExpectedFor(r.harness);
    if (!r.detected) {
      out << fmt::format("    – {:<12} not installed\n", r.harness);
    } else if (!r.unlit.empty()) {
      continue;
    } else if (r.hook_binary_missing) {
      out << fmt::format("    ! {:<12} UNGUARDED  hook config is correct; the BINARY is missing\n", r.harness);
      out << fmt::format("      {} is absent or not executable, so every hook\n", in.hook_program);
      out << "      invocation fails and the harness discards the error.\n";
      out << "      Fix: reinstall the Tovra package (onboarding will NOT help —\n";
      out << "      the config already names the right command).\n";
    } else if (Degraded(r)) {
      out << fmt::format("    ! {:<12} DEGRADED   {}\n", r.harness, LaneSummary(r.lanes, expected));
      for (const auto& line : DegradedDiagnosis(r.harness)) out << fmt::format("      {}\n", line);
    } else if (r.lanes.Covers(expected)) {
      out << fmt::format("    ✓ {:<12} guarded    {}\n", r.harness, LaneSummary(r.lanes, expected));
      if (!r.lanes.hook_note.empty()) out << fmt::format("      note: {}\n", r.lanes.hook_note);
    } else if (!r.lanes.hook_unknown.empty()) {
      out << fmt::format("    ? {:<12} UNVERIFIED {}\n", r.harness, LaneSummary(r.lanes, expected));
      for (const auto& line : HookLaneDiagnosis(r.harness, r.lanes)) out << fmt::format("      {}\n", line);
    } else {
      out << fmt::format("    ✗ {:<12} UNGUARDED  {}\n", r.harness, LaneSummary(r.lanes, expected));
      for (const auto& line : HookLaneDiagnosis(r.harness, r.lanes)) out << fmt::format("      {}\n", line);
    }
  }
  for (const InstalledHarness& h : x.uncovered) {
    if (h.klass == "unverified") continue;
    if (ExpectedLanes().contains(h.platform)) {
      out << fmt::format("    ✗ {:<12} UNCOVERED  installed ({}); {}\n", h.platform, h.evidence, h.reason);
    } else {
      out << fmt::format(
          "    ✗ {:<12} UNCOVERED  installed ({}); no coverage probe exists for it, so its wiring is unverified\n",
          h.platform, h.evidence);
    }
    RegistryLine(out, h.platform);
  }
  for (const InstalledHarness& h : x.noted) {
    out << fmt::format("    – {:<12} noted      installed ({}); {} — not counted\n", h.platform, h.evidence,
                       h.reason);
    RegistryLine(out, h.platform);
  }
  if (!x.search_dirs.empty()) {
    out << fmt::format("\n  Searched {} directories for agent binaries (PATH plus the console user's bin dirs).\n",
                       x.search_dirs.size());
  }
  if (!x.not_enumerable.empty()) {
    std::string keys;
    for (const auto& k : x.not_enumerable) keys += (keys.empty() ? "" : ", ") + k;
    out << fmt::format("  Not enumerable by this scan (no bundle id, no PATH binary): {}\n", keys);
  }
  if (!x.bundle_errors.empty()) {
    out << fmt::format(
        "\n  ⚠ {} application bundle(s) could not be inspected, so UNCOVERED may be undercounted:\n",
        x.bundle_errors.size());
    for (size_t i = 0; i < x.bundle_errors.size() && i < 3; ++i) {
      out << fmt::format("      {}\n", x.bundle_errors[i].Text());
    }
    if (x.bundle_errors.size() > 3) out << fmt::format("      … and {} more\n", x.bundle_errors.size() - 3);
  }
  if (in.daemon_running) {
    out << fmt::format("\n  Daemon: running on 127.0.0.1:{}\n", kCoverageDaemonPort);
  } else {
    out << fmt::format("\n  🛑 DAEMON NOT RUNNING on 127.0.0.1:{} — the wiring above is CONFIG ON DISK.\n",
                       kCoverageDaemonPort);
    out << "     Nothing is consuming it, so this host is capturing NOTHING.\n";
    // This build's daemon is no installed service: it runs in the
    // foreground, logging to its log file.
    out << "     Check: start it with `sudo tovra daemon` (it runs in the foreground), then\n";
    out << fmt::format("            sudo tail -20 {}\n", paths::LogFile());
  }
  PrintMCPInventory(out, x.mcp, in.now, in.daemon_running);
  if (in.unguarded.empty()) {
    out << fmt::format("\n  VERDICT: {}\n",
                       CoverageVerdictWith(in.home, in.present, 0, x.uncovered, in.daemon_running));
    return;
  }
  std::vector<const OnboardResult*> trust, not_wired, missing, cannot_refuse;
  for (const OnboardResult& r : in.unguarded) {
    if (r.hook_binary_missing) {
      missing.push_back(&r);
    } else if (Degraded(r)) {
      cannot_refuse.push_back(&r);
    } else if (OnlyHookTrustIsMissing(r)) {
      trust.push_back(&r);
    } else {
      not_wired.push_back(&r);
    }
  }
  const std::string codex_mdm = fmt::format(
      "  (codex: /etc/codex/requirements.toml, or the {} MDM profile).", kCodexPreferenceDomain);
  PrintGroup(out, trust,
             "\n  {} agent(s) have Tovra's hooks configured, but the agent will not run them (or could not be "
             "asked).\n",
             {"  Onboarding will NOT fix this: it cannot trust a hook on a user's behalf.",
              "  Fix: trust the tovra-hook entries in the agent (codex: run `codex`, type /hooks),",
              "  or deliver them from the admin-owned layer, which needs no trust step", codex_mdm},
             in.home, true);
  PrintGroup(out, not_wired, "\n  {} agent(s) are installed but not fully wired — their actions are invisible.\n",
             {"  Fix with:", "    sudo tovra onboard"}, in.home, false);
  // The program path is text, not a format: its braces are doubled.
  std::string safe_head = "\n  {} agent(s) name ";
  for (char c : in.hook_program) {
    if (c == '{' || c == '}') safe_head += c;
    safe_head += c;
  }
  safe_head += ", which is not installed or not executable.\n";
  PrintGroup(out, missing, safe_head,
             {"  Onboarding will NOT fix this — the config already names the right command.",
              "  Fix by reinstalling the Tovra package."},
             in.home, false);
  PrintGroup(out, cannot_refuse, "\n  {} agent(s) capture correctly but CANNOT REFUSE — enforcement is dead there.\n",
             {"  Plain onboarding will NOT fix this (it leaves an already-wired hook alone).", "  Fix with:",
              "    sudo tovra onboard --repair-hooks"},
             in.home, false);
  out << "\n";
}

void PrintCoverageJSON(std::ostream& out, const CoverageReportInput& in) {
  const CoverageExtras& x = in.extras;
  const int ungoverned = in.present - in.guarded;
  json::Writer w = ReportWriter();
  w.BeginObject();
  w.StringField("home", in.home);
  w.IntField("present", in.present);
  w.IntField("guarded", in.guarded);
  w.IntField("ungoverned", ungoverned);
  w.BoolField("daemon_running", in.daemon_running);
  w.StringField("outcome", CoverageOutcomeWith(in.present, ungoverned, x.uncovered.size()));
  w.StringField("verdict", CoverageVerdictWith(in.home, in.present, ungoverned, x.uncovered, in.daemon_running));
  w.Key("harnesses");
  w.BeginArray();
  for (const OnboardResult& r : in.results) {
    const LaneCoverage expected = ExpectedFor(r.harness);
    w.BeginObject();
    w.StringField("harness", r.harness);
    w.BoolField("detected", r.detected);
    w.BoolField("guarded", r.detected && r.unlit.empty() && r.lanes.Covers(expected));
    w.StringField("path", r.path);
    w.Key("lanes");
    WriteLanes(w, r.lanes, false);
    w.Key("supports");
    WriteLanes(w, expected, true);
    w.StringField("unlit", r.unlit, json::Omit::kEmpty);
    w.EndObject();
  }
  w.EndArray();
  WriteEntries(w, "uncovered", x.uncovered);
  w.IntField("uncovered_count", static_cast<int64_t>(x.uncovered.size()));
  WriteEntries(w, "noted", x.noted);
  w.IntField("noted_count", static_cast<int64_t>(x.noted.size()));
  w.IntField("bundle_scan_errors", static_cast<int64_t>(x.bundle_errors.size()));
  WriteStrings(w, "binary_search_dirs", x.search_dirs);
  WriteStrings(w, "not_enumerable", x.not_enumerable);
  w.Key("mcp_inventory");
  w.BeginObject();
  w.BoolField("available", x.mcp.available);
  w.StringField("reason", x.mcp.reason, json::Omit::kEmpty);
  if (x.mcp.summary) {
    const MCPSummary& s = *x.mcp.summary;
    w.Key("summary");
    w.BeginObject();
    w.StringField("home", s.home);
    w.StringField("computed_at", s.computed_at);
    w.BoolField("complete", s.complete);
    w.BoolField("exec_lane_live", s.exec_lane_live);
    w.IntField("undeclared_running", s.undeclared_running);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  Emit(out, w);
}

}  // namespace tovra::onboard
