#include <fmt/format.h>

#include "internal/statusreport/formats.h"
#include "internal/statusreport/sections.h"

namespace tovra::statusreport {

void PrintHarnessConfig(std::ostream& out, const std::optional<StatusHarnessConfig>& rec) {
  out << "  Harness config (system-wide, all users)\n";
  if (!rec) {
    out << "    unknown \u2014 this daemon does not report it (upgrade to see whether\n"
        << "    Claude Code on this machine is configured to trust the Tovra CA)\n\n";
    return;
  }
  const StatusHarnessConfig& h = *rec;
  if (!h.foreign_content.empty()) {
    out << "    \u26a0 TAMPERED \u2014 " << h.path << " carries content Tovra never wrote:\n";
    for (const auto& item : h.foreign_content) out << "        " << item << "\n";
    out << "      A hook command in this file EXECUTES AS EVERY USER who runs Claude Code.\n"
        << "      The daemon rewrites the file within 2 minutes; if this keeps returning,\n"
        << "      something on this host is putting it back. Fix: sudo tovra setup\n";
  } else if (!h.error.empty()) {
    out << "    \u26a0 BROKEN: " << h.error << "\n      " << h.path << "\n";
  } else if (h.skipped_by_policy && !h.present) {
    out << "    Not delivered BY POLICY \u2014 TLS interception is switched off, so the\n"
        << "      machine-wide Claude Code config (CA trust, OTel, hooks) is deliberately\n"
        << "      not written. Deliberate; not a fault. Turning interception back on\n"
        << "      delivers it within 2 minutes, with no restart.\n";
  } else if (!h.present) {
    out << "    NOT DELIVERED \u2014 " << h.path << " is absent.\n"
        << "      Claude Code does not trust this machine's Tovra CA, so its LLM flows are\n"
        << "      passed through UNDECODED (proxy_llm reads silent while ES and OTel look\n"
        << "      healthy), and tovra-hook is not registered for any user.\n"
        << "      Fix: sudo tovra setup   (writes it; safe to re-run, and idempotent)\n";
  } else if (h.delivered) {
    out << "    Delivered: " << h.path << "\n";
  } else {
    out << "    PARTIAL \u2014 " << h.path << " exists but is incomplete.\n";
    if (!h.missing_env_keys.empty()) {
      out << "      Missing env: " << fmt::format("{}", fmt::join(h.missing_env_keys, ", ")) << "\n";
    }
    if (!h.missing_hook_events.empty()) {
      out << "      Missing hooks: " << fmt::format("{}", fmt::join(h.missing_hook_events, ", ")) << "\n";
    }
    out << "      Fix: sudo tovra setup   (rewrites the file; idempotent)\n";
  }
  if (h.present && !h.mode.empty() && h.mode != "0644") {
    out << "    \u26a0 MODE " << h.mode << " \u2014 a managed settings file must be root-owned and 0644;\n"
        << "      a writable one can be edited by the developer it governs.\n";
  }
  if (!h.telemetry_suppressed_by.empty()) {
    out << "    OTel keys omitted: " << h.telemetry_suppressed_by << " already configures Claude Code telemetry.\n"
        << "      Anthropic applies the telemetry variables as a UNIT from the highest source\n"
        << "      that sets any of them, so ours would be suppressed anyway \u2014 while\n"
        << "      CLAUDE_CODE_ENABLE_TELEMETRY would still apply and aim telemetry at THAT\n"
        << "      collector. Deliberate; not a fault.\n";
  }
  out << "\n";
}

void PrintHookProfiles(std::ostream& out, const std::optional<StatusHookProfiles>& rec) {
  out << "  Hook coverage (per user profile)\n";
  if (!rec) {
    out << "    unknown \u2014 this daemon does not report it (upgrade to see whether the\n"
        << "    OTHER accounts on this machine have tovra-hook registered)\n\n";
    return;
  }
  const StatusHookProfiles& h = *rec;
  if (h.system_wide) {
    out << "    Covered machine-wide: the system drop-in registers tovra-hook for\n"
        << "      every user, so a new account is hooked the moment it runs Claude Code.\n";
  } else if (h.agent_profiles == 0) {
    out << fmt::format("    No profile under {} runs Claude Code yet ({} profile(s) scanned).\n", h.root, h.no_agent);
  } else if (h.uncovered != 0) {
    out << fmt::format("    \u26a0 {} of {} profile(s) that run Claude Code are NOT hooked.\n", h.uncovered,
                       h.agent_profiles);
    for (const auto& g : h.gaps) {
      if (g.state == "partial") {
        out << fmt::format("      {} \u2014 PARTIAL, {} event(s) do not reach tovra-hook: {}\n", g.user,
                           g.missing_hook_events.size(), fmt::join(g.missing_hook_events, ", "));
      } else if (g.state == "unreadable") {
        out << fmt::format("      {} \u2014 could not read {}: {}\n", g.user, g.settings_path, g.error);
      } else {
        out << fmt::format("      {} \u2014 Claude Code present, NO tovra-hook wiring: {}\n", g.user, g.settings_path);
      }
    }
    out << "      Fix: log in as each account above and run `tovra onboard`\n";
  } else {
    out << fmt::format("    {} of {} profile(s) that run Claude Code are hooked ({}).\n", h.covered, h.agent_profiles,
                       h.root)
        << "      NO machine-wide drop-in on this host, so this is PER PROFILE: a NEW\n"
        << "      account will be unhooked until `tovra onboard` runs as that user.\n";
  }
  out << "\n";
}

std::string RenderJoinLane(const std::optional<StatusJoinLane>& rec) {
  if (!rec) {
    return "    unknown (daemon too old to report the join lane)\n"
           "      Upgrade to see whether intent-vs-truth correlation is working. An older\n"
           "      daemon reports capture health only, and capture can be perfect while the\n"
           "      join lane produces nothing.\n";
  }
  const StatusJoinLane& j = *rec;
  std::string out;
  if (j.state == "idle") {
    if (j.reason == "no_agent_traffic") {
      return fmt::format(
                 "    idle \u2014 no agent activity in the last window ({} candidates, none from an agent)\n",
                 j.window_candidates) +
             "      Kernel events were seen, but none came from a tracked agent's process\n"
             "      tree, so there was nothing for the correlator to do. Capture is working;\n"
             "      this is what an idle agent on a busy machine looks like.\n";
    }
    return "    idle \u2014 no candidates yet\n"
           "      Nothing has run that could be correlated. This is what a machine with no\n"
           "      agent activity looks like; it is not a fault.\n";
  }
  if (j.state == "warming" && j.reason == "no_completed_window") {
    return fmt::format("    warming \u2014 still measuring ({}s into the first window)\n", j.window_seconds) +
           "      The join lane needs one full window before it can report a rate. Any\n"
           "      number before that would be the daemon's start-up burst, not its state.\n";
  }
  if (j.state == "warming") {
    out = "    warming \u2014 the lifetime average understates the current window\n"
          "      The lane is correlating now. The lifetime figure below averages over this\n"
          "      daemon's whole life and is still weighed down by earlier history, so read\n"
          "      the window. Nothing to do.\n";
  } else if (j.state == "healthy") {
    out = "    healthy\n";
  } else if (j.state == "degraded") {
    if (!j.window_link_pct) {
      out = "    DEGRADED \u2014 the join lane is not correlating\n";
    } else if (*j.window_link_pct == 0) {
      out = "    DEGRADED \u2014 nothing correlated in the last completed window\n";
    } else {
      out = fmt::format("    DEGRADED \u2014 only {:.1f}% of the agent's own actions could be correlated\n",
                        *j.window_link_pct);
    }
  } else {
    out = fmt::format("    {} (state not recognised by this CLI \u2014 upgrade `tovra`)\n", j.state);
  }
  if (j.window_link_pct) {
    out += fmt::format("      Agent traffic:  {:.1f}% correlated  (n={} agent-owned candidates over {}s)\n",
                       *j.window_link_pct, j.window_attributable, j.window_seconds);
  }
  if (j.window_join_pct) {
    out += fmt::format("      All traffic:    {:.1f}% joined  (n={} candidates, incl. non-agent processes)\n",
                       *j.window_join_pct, j.window_candidates);
  }
  if (j.lifetime_join_pct) {
    out += fmt::format(
        "      Lifetime:       {:.1f}% joined  (since this daemon started \u2014 an average, not a current rate)\n",
        *j.lifetime_join_pct);
  }
  if (!j.reason.empty()) {
    out += "      Cause:    " + j.reason + "\n";
    if (j.state == "degraded") {
      if (auto text = JoinLaneCauseText(j.reason)) out += "      " + std::string(*text) + "\n";
    } else {
      out += "      (what held the lifetime average down \u2014 not a fault now)\n";
    }
  }
  return out;
}

void PrintAgentIdent(std::ostream& out, const std::optional<IdentStatus>& rec) {
  if (!rec) return;
  const IdentStatus& id = *rec;
  out << fmt::format(
      "  Identification: track_root: {} \u00b7 execwarden.auth: {} \u00b7 wire gate: {} \u00b7 adopted trees: {}\n",
      id.track_root ? "on" : "off", id.execwarden_auth ? "on" : "off", id.wire_gate_open ? "open" : "closed",
      id.adopted.size());
  for (const auto& a : id.adopted) {
    const std::string label = a.label.empty() ? "Unidentified agent" : a.label;
    out << fmt::format(
        "    - {} (root {}, talker {}) {} via {} \u00b7 tier {} \u00b7 {} \u00b7 hook frames: {}\n", label, a.root_pid,
        a.talker_pid, a.model_host, a.lane, a.tier, a.code_identity,
        a.hook_frames ? std::to_string(*a.hook_frames) : std::string("not reported"));
    if (!a.caveat.empty()) out << "      " << label << " " << a.caveat << "\n";
  }
  if (id.trees_without_hook_frames && id.hook_frames_untracked) {
    out << fmt::format("    Trees without hook frames: {} \u00b7 hook frames on no tracked tree: {}\n",
                       *id.trees_without_hook_frames, *id.hook_frames_untracked);
  } else {
    out << "    Trees without hook frames: not reported by this daemon (it predates the harness-coverage counts)\n";
  }
}

}  // namespace tovra::statusreport
