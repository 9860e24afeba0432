#include <fmt/format.h>

#include "internal/paths/filepath.h"
#include "internal/statusreport/formats.h"
#include "internal/statusreport/sections.h"

namespace tovra::statusreport {
namespace {

void PrintProxy(std::ostream& out, const HealthRecord& r) {
  out << "  Proxy\n";
  if (r.proxy.listening) {
    out << fmt::format("    Listening: port {}\n", r.proxy.port);
  } else {
    out << "    Listening: no\n";
  }
  PrintInterception(out, r.proxy, r.ca.cert_path);
  out << "\n";
}

void PrintCA(std::ostream& out, const StatusCA& ca) {
  out << "  CA Certificate\n";
  out << (ca.present || ca.trusted ? "    Present:   yes\n" : "    Present:   no\n");
  if (!ca.name_constrained) {
    out << "    Scope:     unknown (daemon too old to report it)\n";
  } else if (*ca.name_constrained) {
    out << "    Scope:     name-constrained to AI provider domains\n";
  } else {
    out << "    Scope:     UNCONSTRAINED \u2014 can sign for ANY domain\n"
        << "               Fix: `tovra uninstall` FIRST, then re-run the installer\n"
        << "               (deleting " << paths::Dir(ca.cert_path) << " first leaves the old root trusted)\n";
  }
  PrintCAExpiry(out, ca.present, ca.not_after, ca.days_until_expiry);
  out << "    Path:      " << ca.cert_path << "\n";
  if (ca.root_scan_ok && ca.orphan_roots > 0) {
    out << fmt::format("    \u26a0 ORPHANS: {} of {} Tovra roots in the keychain have no cert file\n", ca.orphan_roots,
                       ca.present_roots)
        << "               Duplicates sharing CN=Tovra Proxy CA break TLS for clients\n"
        << "               that pick the keyless one.\n"
        << "               Fix: sudo security delete-certificate -c \"Tovra Proxy CA\" \\\n"
        << "                      /Library/Keychains/System.keychain   (repeat per orphan)\n";
  }
  if (ca.unconstrained_roots > 0) {
    out << fmt::format("    \u26a0 SCOPE:   {} root(s) in the keychain can sign for ANY domain\n",
                       ca.unconstrained_roots);
  }
  out << "\n";
}

std::int64_t CapTrimFailures(const std::optional<StatusForwarderLane>& lane) {
  return lane && lane->overflow_cap_trim_failures ? *lane->overflow_cap_trim_failures : 0;
}

void PrintEvents(std::ostream& out, const HealthRecord& r) {
  out << "  Events\n";
  if (!r.forwarder) {
    out << "    Total:     not reported (daemon publishes no forwarder counters)\n";
  } else {
    const StatusForwarder& f = *r.forwarder;
    out << fmt::format("    Total:     {}\n", f.enqueued_total) << fmt::format("    Pushed:    {}\n", f.pushed_total)
        << fmt::format("    Push attempts failed: {}\n", f.push_errors_total)
        << fmt::format("    Spilled:   {}\n", f.overflowed_total)
        << "    Spool losses: " << FormatSpoolLosses(r.drops_by_layer, r.drops_by_reason) << "\n";
    const std::int64_t hot = CapTrimFailures(f.hot), bulk = CapTrimFailures(f.bulk);
    if (hot + bulk != 0) {
      out << fmt::format(
          "    Cap trims failed: {} (hot {}, bulk {}; each left its spool over the cap, lines still on disk)\n",
          hot + bulk, hot, bulk);
    }
    if (f.dropped_total) {
      out << fmt::format("    Dropped:   {}{}\n", *f.dropped_total, FormatDropReasons(f.dropped));
    } else {
      out << "    Dropped:   not reported (daemon predates loss counters)\n";
    }
    if (f.deduped_total) {
      out << fmt::format("    Deduped:   {}\n", *f.deduped_total);
    } else {
      out << "    Deduped:   not reported (daemon predates loss counters)\n";
    }
    if (f.buffer_len > 0) out << fmt::format("    Buffered:  {} (in memory, not yet pushed)\n", f.buffer_len);
    if (f.in_flight > 0) {
      out << fmt::format("    In flight: {} (taken from the buffer, push not yet resolved)\n", f.in_flight);
    }
    if (f.recovered_total > 0) {
      out << fmt::format(
          "    Recovered: {} (re-read from the spool; already in Spilled, counted in Pushed once delivered)\n",
          f.recovered_total);
    }
    if (f.push_errors_total > 0 && !f.last_push_err.empty()) out << "    Last push error: " << f.last_push_err << "\n";
  }
  if (r.stats.stats_status == "pending") {
    out << "    Blocked:   not counted yet\n"
        << "    Audit log rows: not counted yet (daemon is still computing)\n";
  } else {
    out << fmt::format("    Blocked:   {}\n", r.stats.events_blocked)
        << fmt::format("    Audit log rows: {}\n", r.stats.events_total);
  }
  out << "\n";
}

void PrintAuditIntegrity(std::ostream& out, const HealthRecord& r) {
  std::string body;
  if (r.audit_integrity) {
    const StatusAuditIntegrity& a = *r.audit_integrity;
    if (a.status == "empty" || a.status == "verified") {
    } else if (a.status == "verifying" || a.status == "unavailable" || a.status == "verification_cancelled") {
      body += fmt::format("    ? chain not verified yet on this daemon run ({})\n", a.status);
      if (!a.note.empty()) body += "      " + a.note + "\n";
    } else {
      body += fmt::format("    \u26a0 chain status: {}\n", a.status);
      if (!a.warning.empty()) body += "      " + a.warning + "\n";
      if (a.unchained_entries) body += fmt::format("      {} entries carry no chain\n", *a.unchained_entries);
    }
  }
  if (!r.stats.unsigned_rows) {
    body += "    ? this daemon does not report the unsigned-row count, so whether\n"
            "      rows written THIS RUN carry tamper evidence is unknown from here.\n";
  } else if (*r.stats.unsigned_rows > 0) {
    body += fmt::format("    \u26a0 {} rows written UNSIGNED this run \u2014 they carry no tamper evidence.\n",
                        *r.stats.unsigned_rows);
    body += "      `tovra audit verify` reports the durable\n      state of the log itself.\n";
  }
  if (body.empty()) return;
  out << "  Audit integrity\n" << body << "\n";
}

void PrintSigningKey(std::ostream& out, const StatusStats& s) {
  if (s.signing_key_at_rest == "corrupt") {
    out << "  Audit signing key\n"
        << "    \u26a0 present but NOT a parseable key \u2014 rows this daemon writes are\n"
        << "      UNSIGNED. Check the unsigned-row count and restore the key.\n\n";
  } else if (s.signing_key_at_rest == "plaintext") {
    out << "  Audit signing key\n"
        << "    \u26a0 stored in PLAINTEXT on disk \u2014 rows are still signed, so the\n"
        << "      unsigned-row count stays 0 and nothing else reports this.\n";
    if (s.signing_key_plaintext_repairable) {
      out << "      Fix: sudo tovra setup   (re-encrypts in place)\n";
    } else {
      out << "      This host cannot derive a passphrase \u2014 the machine seed is\n"
          << "      the real defect. `tovra setup` re-encrypts once it is valid.\n";
    }
    out << "\n";
  } else if (s.signing_key_at_rest == "unreadable") {
    out << "  Audit signing key\n"
        << "    \u26a0 present and could not be read \u2014 this is NOT the same as\n"
        << "      encrypted. Check permissions on the keys/ directory.\n\n";
  }
}

void PrintPackFires(std::ostream& out, const std::map<std::string, StatusPackFire>& m) {
  out << "  Policy Pack Rules (agent hook)\n";
  if (m.empty()) {
    out << "    No pack rules have fired\n\n";
    return;
  }
  std::uint64_t fires = 0, enforced = 0;
  for (const auto& [id, f] : m) {
    fires += f.fires;
    enforced += f.enforced;
  }
  out << fmt::format("    Fires:     {} across {} rule(s)\n", fires, m.size())
      << fmt::format("    Enforced:  {} (refused or held; the rest were observed only)\n", enforced);
  for (const auto& [id, f] : m) out << fmt::format("      {}: {} fired, {} enforced\n", id, f.fires, f.enforced);
  if (enforced == 0) {
    out << "    NOTE: rules are matching but NOTHING was enforced \u2014 check the\n"
        << "          tenant enforcement toggle and the pack's signed mode.\n";
  }
  out << "\n";
}

void PrintPolicyFlags(std::ostream& out, const std::map<std::string, std::uint64_t>& m) {
  out << "  Policy Flags (shadow \u2014 observed, not blocked)\n";
  if (m.empty()) {
    out << "    No flag rules have fired\n";
  } else {
    std::uint64_t sum = 0;
    for (const auto& [id, n] : m) sum += n;
    out << fmt::format("    Fires:     {} across {} rule(s)\n", sum, m.size());
    for (const auto& [id, n] : m) out << fmt::format("      {}: {}\n", id, n);
  }
  out << "\n";
}

void PrintNotices(std::ostream& out, const StatusNotices& n) {
  out << "  Out-of-band block notices (network lane -> your agent's hook)\n"
      << fmt::format("    Queued:    {}\n", n.queued)
      << fmt::format("    Delivered: {} (attached to a hook reply; not proof a human read it)\n", n.delivered)
      << fmt::format("    Dropped:   {} (queue full)   Expired: {} (no carrier event within {}s)\n", n.dropped,
                     n.expired, n.ttl_seconds);
  if (n.unattributed != 0) {
    out << fmt::format("    Unattributed: {} \u2014 a block resolved to NO session, so nothing could carry it\n",
                       n.unattributed);
  }
  if (n.textless != 0) {
    out << fmt::format("    Textless:     {} \u2014 a block HAD a session but no summary survived sanitisation\n",
                       n.textless);
  }
  if (n.pending > 0) {
    out << fmt::format("    Pending:   {} across {} session(s), max {} per reply\n", n.pending, n.sessions,
                       n.max_per_response);
  }
  if (n.queued != 0 && n.delivered == 0) {
    out << "    NOTE: network requests were refused and NOTHING was delivered \u2014 either the\n"
        << "          harness fires no hook event that reads a reply, or no session matched.\n";
  }
  if (n.expired != 0 && n.delivered == 0) {
    out << "    NOTE: notices aged out undelivered. On a harness with no carrier event this\n"
        << "          is expected, and the OS-toast lane is the fallback (not yet shipped).\n";
  }
  out << "\n";
}

void PrintCloud(std::ostream& out, const HealthRecord& r) {
  const StatusCloud& c = r.cloud;
  out << "  Cloud\n";
  if (c.local_mode) {
    out << "    LOCAL MODE \u2014 cloud sync disabled; this host reports NOTHING to the fleet\n"
        << "    Set by TOVRA_LOCAL_MODE or `local_mode: true` in /etc/tovra/config.yaml\n";
  } else if (c.connected) {
    out << "    Connected: yes\n";
    if (c.last_heartbeat.empty()) {
      out << "    Last heartbeat: none yet (no heartbeat attempted since start)\n";
    } else {
      out << "    Last heartbeat: " << c.last_heartbeat << "\n";
    }
  } else {
    PrintCloudDisconnected(out, c);
  }
  PrintPolicyPack(out, c.policy_pack);
  PrintKernelEnforcement(out, c.kernel_enforcement);
  PrintAgentIdent(out, c.agentident);
  if (r.agent_coverage) {
    out << FormatAgentCoverage(*r.agent_coverage, "  ") << "    (per-tree listing: tovra status --agents)\n";
  }
  if (c.token_persist_failed) {
    out << "    SERVICE TOKEN NOT PERSISTED \u2014 " << c.token_persist_error << "\n"
        << "    The daemon holds its current service token in memory only. After a restart\n"
        << "    it falls back to whatever is still on disk: a REVOKED install token after\n"
        << "    registration (401s forever) or an aging predecessor after a half-life\n"
        << "    rotation (valid only until its original expiry).\n"
        << "    Fix the path above (it must exist and be writable by root) before restarting.\n";
  }
  PrintMDMEnrollmentToken(out, c.mdm_enrollment_token);
  out << "\n";
}

}  // namespace

std::string FormatAgentCoverage(const AgentCoverage& c, std::string_view prefix) {
  const std::string p(prefix);
  std::string out;
  out += p + "Agent coverage (from the extension's ack, never the daemon version):\n";
  out += p + "  exec_warden:  " + c.exec_warden + " \u2014 " + c.exec_warden_reason + "\n";
  out += p + "  network_lane: " + c.network_lane + " \u2014 " + c.network_lane_reason + "\n";
  out += p + "  words/types:  " + c.words_rules.note + "\n";
  out += p + fmt::format("  adopted trees {} \u00b7 kernel-covered {} \u00b7 can act through the UI {}\n",
                         c.adopted_trees, c.kernel_covered_trees, c.ui_acting_trees);
  return out;
}

void PrintLiveReport(std::ostream& out, const HealthRecord& r) {
  out << "\n  Tovra Status\n  ============\n\n";
  out << "  Status:   " << r.status << "\n"
      << "  Version:  " << r.version << "\n"
      << "  Uptime:   " << FormatUptime(r.uptime_seconds) << "\n\n";
  PrintProxy(out, r);
  PrintCA(out, r.ca);
  PrintHarnessConfig(out, r.harness_config);
  PrintHookProfiles(out, r.hook_profiles);
  out << "  Hook socket (tovra-hook frames)\n" << RenderHookSocket(r.hook_socket, r.drops_by_reason) << "\n";
  PrintEvents(out, r);
  PrintAuditIntegrity(out, r);
  PrintSigningKey(out, r.stats);
  if (r.policy_pack_fires) PrintPackFires(out, *r.policy_pack_fires);
  PrintHookEvalFailures(out, r.hook_eval_failures);
  PrintHookLateVerdicts(out, r.hook_late_verdicts);
  if (r.hook_coverage) hookcoverage::PrintHookCoverage(out, *r.hook_coverage);
  if (r.hook_unevaluated) hookrecord::PrintHookUnevaluated(out, *r.hook_unevaluated);
  if (r.policy_flags) PrintPolicyFlags(out, *r.policy_flags);
  if (r.notices) PrintNotices(out, *r.notices);
  if (!r.agents_detected.empty()) {
    out << "  Agents Detected\n    " << fmt::format("{}", fmt::join(r.agents_detected, ", ")) << "\n\n";
  }
  out << "  Join lane (intent vs kernel truth)\n" << RenderJoinLane(r.join_lane) << "\n";
  out << "  File telemetry (FILE_* noise filter + aggregation)\n" << RenderFileTelemetry(r.file_telemetry) << "\n";
  out << "  ES coalescer (500 ms windows)\n" << RenderESCoalescer(r.es_coalescer) << "\n";
  out << "  Extensions\n    n/a (system extensions are macOS only)\n\n";
  PrintCloud(out, r);
}

}  // namespace tovra::statusreport
