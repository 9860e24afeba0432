#include <fmt/format.h>

#include "internal/statusreport/formats.h"
#include "internal/statusreport/sections.h"
#include "internal/textfmt/quote.h"

namespace tovra::statusreport {

std::string DescribeESExecKey(const std::optional<ESCoalescerHealth>& h) {
  if (!h) return "unknown (the daemon predates es_coalescer.exec_key)";
  std::string out = fmt::format("{} (source {}", h->exec_key.effective, h->exec_key.source);
  if (!h->exec_key.configured.empty()) out += ", configured " + textfmt::QuoteText(h->exec_key.configured);
  return out + ")";
}

std::string RenderESCoalescer(const std::optional<ESCoalescerHealth>& h) {
  if (!h) return "    not reported (the daemon predates es_coalescer, or this host runs no ES drain)\n";
  std::string out = "    exec_key: " + DescribeESExecKey(h) + "\n";
  for (const auto& e : h->exec_key.config_errors) {
    if (!e.value.empty()) {
      out += fmt::format("    CONFIG ERROR: {} = {} from {} runs as {}: {}\n", e.key, textfmt::QuoteText(e.value),
                         e.source, e.resolved, e.error);
    } else {
      out += fmt::format("    CONFIG ERROR: {} from {}, running as {}: {}\n", e.key, e.source, e.resolved, e.error);
    }
  }
  if (h->coalescer) {
    const ESCoalescerCounters& c = *h->coalescer;
    out += fmt::format(
        "    Windows open: {} (peak {}, cap {})   merged {} rows into {}; {} evidence rows emitted alone\n",
        c.live_windows, c.peak_live_windows, c.max_live_windows == 0 ? "none" : std::to_string(c.max_live_windows),
        c.events, c.rows, c.bypassed);
    if (c.early_emits.live_window_cap != 0) {
      out += fmt::format(
          "    Window cap reached: {} windows emitted early (each a row with the count it had; none dropped)\n",
          c.early_emits.live_window_cap);
    }
    if (c.overflow_folds != 0) {
      out += fmt::format(
          "    Command cap: {} distinct commands per parent per window; {} execs past it folded into {} overflow rows\n",
          c.command_cap, c.overflow_folds, c.overflow_rows);
      out += "      (each overflow row is the latest of its commands; coalesce_overflow_keys says how many it stands "
             "for)\n";
    } else if (c.command_cap > 0) {
      out += fmt::format("    Command cap: {} distinct commands per parent per window; no parent reached it\n",
                         c.command_cap);
    }
  }
  if (h->shadow) {
    const ESExecKeyShadowStats& s = *h->shadow;
    out += fmt::format(
        "    Shadow (what enforce would do, keys only): +{} windows under the command key ({} vs {} under main's key)",
        s.extra_windows, s.command_key_windows, s.legacy_key_windows);
    if (s.saturated != 0) out += fmt::format(", {} dropped at the model's bound (an upper bound)", s.saturated);
    out += "\n";
    out += fmt::format("      would_early_emit {}   live_windows_peak {}   would_overflow_folds {}   would_windows {}\n",
                       s.would_early_emit, s.live_windows_peak, s.would_overflow_folds, s.would_windows);
  }
  return out;
}

std::string RenderHookSocket(const std::optional<StatusHookSocket>& rec,
                             const std::optional<std::vector<StatusDropReasonRow>>& rows) {
  if (!rec) return "    not reported (daemon predates the hook socket ledger)\n";
  const StatusHookSocket& s = *rec;
  std::string out;
  if (!s.listening) {
    out += "    NOT LISTENING - tovra-hook cannot reach the daemon, so every hooked tool call\n"
           "    fails open with no hook-lane record. See `hook: listen` in tovra.log.\n";
  }
  out += fmt::format("    Accepted:  {} = routed {} + refused {} + no frame {}", s.accepted, s.routed, s.rejected,
                     s.no_frame);
  if (s.unaccounted != 0) out += fmt::format(" + unaccounted {}", s.unaccounted);
  if (s.in_flight != 0) out += fmt::format(" + in flight {}", s.in_flight);
  out += "\n";
  if (s.in_flight > 0 && s.unaccounted == 0) {
    out += "      in flight: connections still being served. The read has a 2 s deadline and the\n"
           "      verdict is bounded, but admission is not: a persistent count is handlers blocked.\n";
  }
  if (s.saturated_seconds > 0) {
    out += fmt::format(
        "    \u26a0 SATURATED: the accept loop has waited for free handler slots for {}s. It accepts\n",
        s.saturated_seconds);
    out += "      nothing while it waits, the kernel refuses hook connections past its backlog, and\n"
           "      tovra-hook fails open. capture.agent_hook reads failing past the grace.\n";
  }
  const std::vector<std::string_view> layers(std::begin(kHookRefusalLayers), std::end(kHookRefusalLayers));
  out += "    Refused:   " + FormatReasonRows(rows ? *rows : std::vector<StatusDropReasonRow>{}, layers, false) + "\n";
  if (s.unaccounted != 0 || s.in_flight < 0) {
    out += fmt::format("    \u26a0 LEDGER DOES NOT BALANCE: {} connection(s) ended with no outcome, in flight {}.\n",
                       s.unaccounted, s.in_flight);
    out += "      A daemon bug: a hook frame left without being routed or counted as refused.\n";
  }
  return out;
}

void PrintHookEvalFailures(std::ostream& out, const std::optional<std::map<std::string, std::uint64_t>>& m) {
  if (!m) return;
  out << "  Hook Evaluator Failures (agent hook)\n";
  auto count = [&](const char* k) -> std::uint64_t {
    auto it = m->find(k);
    return it == m->end() ? 0 : it->second;
  };
  const std::uint64_t panics = count("evaluator_panic");
  const std::uint64_t timeouts = count("evaluator_timeout");
  if (panics != 0 || timeouts != 0) {
    out << fmt::format("    Panics:    {} (a judge panicked; the stack is in tovra.log)\n", panics)
        << fmt::format("    Timeouts:  {} (the judges exceeded 150ms)\n", timeouts)
        << "    Each such frame was held or refused under a live enforcer, allowed and labelled in shadow.\n";
  } else {
    out << "    None since boot\n";
  }
  out << "\n";
}

void PrintHookLateVerdicts(std::ostream& out,
                           const std::optional<std::map<std::string, StatusLateVerdictClass>>& m) {
  if (!m) return;
  out << "  Hook Verdict Delivery (agent hook)\n";
  std::uint64_t awaited = 0, late = 0;
  for (const auto& [cls, v] : *m) {
    awaited += v.awaited;
    late += v.late;
  }
  out << fmt::format("    Awaited:   {} verdict(s) the hook waited for\n", awaited);
  if (late != 0) {
    out << fmt::format(
        "    Late:      {} (write failed or over the hook's 300ms budget; the hook allowed without them)\n", late);
  } else {
    out << "    Late:      0 (every one reached the hook inside its 300ms budget)\n";
  }
  for (const char* cls : {"allow", "ask", "deny"}) {
    auto it = m->find(cls);
    const StatusLateVerdictClass v = it == m->end() ? StatusLateVerdictClass{} : it->second;
    out << fmt::format("      {:<6} {} awaited, {} late\n", std::string(cls) + ":", v.awaited, v.late);
  }
  auto deny = m->find("deny");
  if (deny != m->end() && deny->second.late != 0) {
    out << fmt::format(
               "    NOTE: {} refusal(s) never reached the hook \u2014 the tool call ran. A shadow deny here is\n",
               deny->second.late)
        << "          the refusal that would not have landed under enforcement; tovra.log has one line each.\n";
  }
  out << "\n";
}

void PrintCloudDisconnected(std::ostream& out, const StatusCloud& c) {
  const bool not_registered = c.registered.has_value() && !*c.registered;
  if (not_registered) {
    out << fmt::format("    Connected: no (not registered: {}, {} attempts)\n",
                       c.registration_error.empty() ? "no successful register" : c.registration_error,
                       c.registration_attempts);
  } else if (c.last_heartbeat_status != 0) {
    out << fmt::format("    Connected: no ({})\n", c.last_heartbeat_status);
  } else if (!c.last_heartbeat_error.empty()) {
    out << "    Connected: no (" << c.last_heartbeat_error << ")\n";
  } else {
    out << "    Connected: no\n";
  }
  out << "    Last successful heartbeat: " << (c.last_heartbeat.empty() ? "never" : c.last_heartbeat) << "\n";
  if (c.consecutive_failures > 0) {
    if (!c.last_heartbeat_error_at.empty()) {
      out << fmt::format("    Consecutive heartbeat failures: {} (last at {})\n", c.consecutive_failures,
                         c.last_heartbeat_error_at);
    } else {
      out << fmt::format("    Consecutive heartbeat failures: {}\n", c.consecutive_failures);
    }
  }
  if (c.event_push_failures || c.events_spilled_to_disk) {
    auto n = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("unknown"); };
    out << fmt::format("    Push attempts failed: {} / events spilled to disk: {} / events dropped: {}\n",
                       n(c.event_push_failures), n(c.events_spilled_to_disk), n(c.events_dropped));
  }
  const bool rejected = c.last_heartbeat_status == 401 || c.last_heartbeat_status == 403 ||
                        (not_registered && (c.registration_status == 401 || c.registration_status == 403));
  if (rejected) {
    out << "    The cloud is REJECTING this host's token (a placeholder or revoked install token,\n"
        << "    or one that was never rotated). Captured events buffer locally and\n"
        << "    spill to disk until it is fixed. Re-enrol this host with a fresh install token.\n";
  }
  PrintRegistrationRefusal(out, c, not_registered);
}

void PrintRegistrationRefusal(std::ostream& out, const StatusCloud& c, bool not_registered) {
  if (!not_registered || c.registration_refusal != "tenant_pin_mismatch") return;
  out << "    Registration REFUSED: this install bundle and its deploy token belong to different\n"
      << fmt::format("    organisations. The daemon asks again only every {}; reinstall with the bundle or\n",
                     FormatSecondsDuration(c.registration_retry_seconds))
      << "    the deploy token for the intended tenant.\n";
}

void PrintMDMEnrollmentToken(std::ostream& out, std::string_view state) {
  if (state == "in_use") {
    out << "    MDM enrollment token in use \u2014 this host still authenticates with the token in\n"
        << "    /Library/Managed Preferences (world-readable); it has not been exchanged and persisted yet.\n";
  } else if (state == "retained") {
    out << "    MDM ENROLLMENT TOKEN RETAINED \u2014 /Library/Managed Preferences still carries a multi-use\n"
        << "    enrollment token this host no longer uses. MDM writes that file world-readable (0644), so any\n"
        << "    local user can read it and enrol another machine into this tenant. Rotate it in the MDM payload\n"
        << "    (mint a sibling token, re-push the profile, revoke the old one) once rollout is complete.\n";
  } else if (state == "probe_error") {
    out << "    MDM enrollment token: could not read /Library/Managed Preferences (defaults failed or timed out).\n";
  } else if (state == "spent_install_token") {
    out << "    MDM managed preferences still carry a single-use install token this host has spent;\n"
        << "    it cannot enrol another machine. Remove it from the payload when convenient.\n";
  }
}

}  // namespace tovra::statusreport
