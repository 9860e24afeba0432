#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/statusreport/formats.h"
#include "internal/statusreport/sections.h"
#include "internal/textfmt/quote.h"

namespace tovra::statusreport {

namespace {
constexpr std::string_view kCont = "                   ";  // under a "Rule liveness:" or "Kernel lane:" label

void ItemLines(std::ostream& out, const std::vector<std::string>& items) {
  for (const auto& i : items) out << kCont << "  - " << i << "\n";
}
}  // namespace

void PrintPolicyPack(std::ostream& out, const std::optional<StatusPolicyPack>& pack) {
  if (!pack) {
    out << "    Policy source: not reported (daemon too old to report it)\n";
    PrintKernelLane(out, std::nullopt);
    return;
  }
  const StatusPolicyPack& p = *pack;
  if (p.policy_source != "pack") {
    out << "    Policy source: " << p.policy_source << "\n";
  } else if (!p.adopted) {
    out << "    Policy source: pack \u2014 NO PACK ADOPTED\n"
        << "    This host is configured for signed packs and is running none: every fetch,\n"
        << "    digest, signature or decode attempt has failed. Check agent.err for\n"
        << "    `active-pack ... failed`.\n";
  } else {
    if (!p.signature_verified) {
      out << fmt::format("    Policy source: pack (serial {}, {} rules) \u2014 signature state not reported\n", p.serial,
                         p.rules);
    } else if (*p.signature_verified) {
      out << fmt::format("    Policy source: pack \u2014 SIGNATURE VERIFIED (serial {}, {} rules)\n", p.serial, p.rules);
    } else {
      out << fmt::format(
                 "    Policy source: pack \u2014 DIGEST-VERIFIED ONLY, signature not verified (serial {}, {} rules)\n",
                 p.serial, p.rules)
          << "    The control plane served this pack WITHOUT a signature. The bytes match the\n"
          << "    digest it advertised, which proves nothing about who produced them.\n";
    }
    out << "    Policy pack:   " << p.digest << "\n";
    if (!p.adopted_at.empty()) out << "    Adopted at:    " << p.adopted_at << "\n";
    if (p.self_test.empty()) {
      out << "    Rule liveness: not reported by this daemon build\n";
    } else if (p.self_test == "armed") {
      out << fmt::format("    Rule liveness: ARMED \u2014 all {} rules can fire\n", p.rules_live);
    } else if (p.self_test == "partial") {
      out << fmt::format("    Rule liveness: PARTIAL \u2014 {} of {} rules can fire\n", p.rules_live, p.rules);
    } else if (p.self_test == "no_rules") {
      out << "    Rule liveness: NO RULES \u2014 this pack carries none, and the daemon treats\n"
          << "                   zero rules as an instruction to enforce nothing. If this\n"
          << "                   tenant HAS published, the host is silently disarmed.\n";
    } else if (p.self_test == "none_live") {
      out << fmt::format("    Rule liveness: NONE LIVE \u2014 {} rules held and NOT ONE can fire.\n", p.rules)
          << "                   The pack is genuine and this host refuses nothing.\n";
    } else {
      out << fmt::format("    Rule liveness: {} ({} of {} rules can fire)\n", p.self_test, p.rules_live, p.rules);
    }
    if (!p.rules_unfirable.empty()) {
      out << kCont << "Cannot fire:\n";
      ItemLines(out, p.rules_unfirable);
    }
  }
  PrintKernelLane(out, p.kernel);
}

void PrintKernelLane(std::ostream& out, const std::optional<StatusKernelLane>& lane) {
  if (!lane) {
    out << "    Kernel lane:   not reported by this daemon build\n";
    return;
  }
  const StatusKernelLane& k = *lane;
  if (!k.supported) {
    out << "    Kernel lane:   NOT AVAILABLE on this platform \u2014 the hook is the only\n"
        << "                   enforcement point here. A process that bypasses the hook\n"
        << "                   (a spawned subprocess, a harness with no hook) is unopposed.\n";
    return;
  }
  if (k.self_test.empty()) {
    out << "    Kernel lane:   SUPPORTED on this platform, no verdict yet \u2014 no pack has\n"
        << "                   been adopted, so there is nothing to lower to the kernel.\n";
  } else if (k.self_test == "armed") {
    out << fmt::format("    Kernel lane:   ARMED \u2014 all {} blocking rules lower to the kernel\n", k.rules_blocking);
  } else if (k.self_test == "partial") {
    out << fmt::format("    Kernel lane:   PARTIAL \u2014 {} of {} blocking rules lower to the kernel\n",
                       k.rules_lowered, k.rules_blocking);
  } else if (k.self_test == "no_rules") {
    out << "    Kernel lane:   NO BLOCKING RULES \u2014 this pack carries none, so there is\n"
        << "                   nothing the kernel lane could enforce.\n";
  } else if (k.self_test == "none_live") {
    out << fmt::format("    Kernel lane:   NONE LOWERED \u2014 {} blocking rules and NOT ONE reaches the\n",
                       k.rules_blocking)
        << "                   kernel. Enforcement here is the hook alone: a subprocess the\n"
        << "                   agent spawned reaches the disk unopposed.\n";
  } else {
    out << fmt::format("    Kernel lane:   {} ({} of {} blocking rules lower)\n", k.self_test, k.rules_lowered,
                       k.rules_blocking);
  }
  if (!k.rules_refused.empty()) {
    out << kCont << "Cannot lower:\n";
    ItemLines(out, k.rules_refused);
  }
}

void PrintKernelEnforcement(std::ostream& out, const std::optional<StatusKernelEnforcement>& rec) {
  if (!rec) return;
  const StatusKernelEnforcement& k = *rec;
  if (!k.supported) {
    out << "    Kernel lane:   this host has no kernel enforcement component\n"
        << "                   The agent hook is the ONLY enforcement point here.\n";
    if (!k.uncovered_platforms.empty()) {
      out << kCont << "No kernel component exists on: " << fmt::format("{}", fmt::join(k.uncovered_platforms, ", "))
          << "\n";
    }
    return;
  }
  if (k.armed && k.delivered && k.enforcing) {
    out << fmt::format("    Kernel lane:   ENFORCING \u2014 the extension confirms it is armed on serial {}\n", k.serial)
        << fmt::format("                   ({} of {} pack rules lowered to the kernel; ack is fresh).\n",
                       k.rules_lowered, k.pack_rules);
  } else if (k.armed && k.delivered) {
    out << fmt::format(
               "    Kernel lane:   ARMED but NOT CONFIRMED ENFORCING \u2014 this daemon compiled {} of\n",
               k.rules_lowered)
        << fmt::format("                   {} rules and the socket write succeeded, but the extension has\n",
                       k.pack_rules)
        << fmt::format("                   not freshly reported it is armed on serial {} (extension_fresh={},\n",
                       k.serial, k.extension_fresh ? "true" : "false")
        << "                   stale ack, or the frame was dropped). Nothing is CONFIRMED enforcing\n"
        << "                   at the kernel.\n";
  } else if (k.armed) {
    out << fmt::format("    Kernel lane:   ARMED but NOT DELIVERED \u2014 this daemon compiled {} of {} rules\n",
                       k.rules_lowered, k.pack_rules)
        << "                   and the extension never received them. Nothing is enforced\n"
        << "                   at the kernel.\n";
    if (!k.last_push_error.empty()) out << kCont << "Last push error: " << k.last_push_error << "\n";
  } else if (k.reason == "all_rules_refused") {
    out << fmt::format("    Kernel lane:   NOT ENFORCING \u2014 0 of {} pack rules could be lowered\n", k.pack_rules)
        << "                   The lane is configured correctly and covers NOTHING. Every rule\n"
        << "                   carries a matcher no kernel event can satisfy (a `tools` glob has\n"
        << "                   no meaning at the kernel). The fix is on the PLATFORM: publish\n"
        << "                   path-only would_block siblings of the credential rules.\n";
  } else {
    out << fmt::format("    Kernel lane:   NOT ENFORCING \u2014 {} ({} of {} rules could be lowered)\n", k.reason,
                       k.rules_lowered, k.pack_rules);
  }
  if (k.selectors > 0 && !k.resolution_attempted) {
    out << fmt::format("{}WARNING: {} selectors were never resolved (resolved_by={});\n", kCont,
                       k.unverified_selectors, k.resolved_by)
        << kCont << "on a symlinked or junctioned home they select NOTHING.\n";
  }
  if (!k.refused.empty()) {
    out << fmt::format("{}Rules the kernel lane cannot carry ({}):\n", kCont, k.rules_refused);
    for (std::size_t i = 0; i < k.refused.size() && i < 8; ++i) out << kCont << "  - " << k.refused[i] << "\n";
    if (k.refused.size() > 8) out << fmt::format("{}  ... and {} more\n", kCont, k.refused.size() - 8);
  }
  if (k.extension) {
    const StatusKernelExtension& e = *k.extension;
    out << fmt::format("{}Extension reports: {}, serial {}", kCont, e.armed ? "armed" : "not armed", e.serial);
    if (e.stale) out << fmt::format("  <-- STALE (daemon pushed {})", k.serial);
    out << "\n";
    if (!e.armed && !e.reason.empty()) out << kCont << "Extension reason: " << e.reason << "\n";
    out << fmt::format("{}decisions={} denies={} allow_on_doubt={} allow_untracked={}\n", kCont, e.decisions, e.denies,
                       e.allow_on_doubt, e.allow_untracked)
        << fmt::format("{}slow_decisions={} max_decision_us={} frames_rejected={}\n", kCont, e.slow_decisions,
                       e.max_decision_us, e.policy_frames_rejected)
        << fmt::format("{}exec: thin_deadline_allow={} thin_deadline_identity_deny={} degraded_allow={}\n", kCont,
                       e.exec_thin_deadline_allow, e.exec_thin_deadline_identity_deny, e.exec_degraded_allow);
    if (e.allow_untracked > 0) {
      out << kCont << "allow_untracked counts accesses that MATCHED a deny rule and\n"
          << kCont << "were allowed because the process was not attributed to an agent.\n";
    }
  }
  if (!k.operand_delta.empty()) out << kCont << k.operand_delta << "\n";
  if (!k.gaps.empty()) {
    out << kCont << "Known gaps:\n";
    ItemLines(out, k.gaps);
  }
}

namespace {
// Control characters and line ends made visible so one entry stays one line.
std::string LineSafe(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string DescribeConfigError(const ConfigErrorRow& e) {
  std::string source;
  if (e.source == "file") {
    source = "config.yaml";
  } else if (e.source == "managed_pref") {
    source = "managed preference (com.tovra.security)";
  } else {
    source = LineSafe(e.source);
  }
  if (!e.resolved.empty()) {
    return fmt::format("{} {} = {} was refused, so it runs as {} until the value is fixed and the daemon restarted: {}",
                       source, LineSafe(e.key), textfmt::QuoteText(e.value), LineSafe(e.resolved), LineSafe(e.error));
  }
  return fmt::format("{} {}: {}", source, LineSafe(e.key), LineSafe(e.error));
}

std::string RenderFileTelemetry(const std::optional<StatusFileTelemetry>& rec) {
  if (!rec) {
    return "    not reported (daemon predates file_telemetry)\n"
           "      Upgrade to see the FILE_* noise-filter and aggregation modes and what they\n"
           "      would change. An older daemon forwards every kernel file event that passes\n"
           "      its v1 filters and reports nothing about the volume.\n";
  }
  const StatusFileTelemetry& t = *rec;
  std::string out;
  for (const auto& e : t.config_errors) out += "    CONFIG ERROR: " + DescribeConfigError(e) + "\n";
  out += fmt::format("    Noise filter: {:<8} Aggregation: {}\n", t.mode_noise_filter, t.mode_aggregation);
  if (t.mode_noise_filter == "shadow") {
    out += fmt::format("    Filter (shadow): would filter {} of the rows the v1 filters forward\n",
                       t.would_filter_total);
  } else if (t.mode_noise_filter == "enforce") {
    out += fmt::format("    Filter (enforce): filtered {}\n", t.filtered_total);
  } else {
    out += "    Filter: off (v1 filters decide; nothing measured)\n";
  }
  if (t.mode_aggregation == "shadow") {
    out += fmt::format("    Aggregation (shadow): would fold {} FILE_* rows into {} summaries; {} would stay individual\n",
                       t.would_fold_total, t.summaries_emitted, t.passthrough_total);
  } else if (t.mode_aggregation == "enforce") {
    out += fmt::format("    Aggregation (enforce): folded {} FILE_* rows into {} summaries (sum raw {}); {} individual\n",
                       t.folded_total, t.summaries_emitted, t.summary_raw_events, t.passthrough_total);
  } else {
    out += "    Aggregation: off\n";
  }
  if (t.mode_aggregation != "off") {
    out += fmt::format("    Windows open: {}   prefix-cap hits: {}   sample-truncated summaries: {}\n", t.windows_open,
                       t.prefix_cap_hits, t.sample_truncated);
  }
  out += fmt::format(
      "    Estimated row reduction: {:.1f}% (from the counters above; upper bound in rows, exact in kernel events)\n",
      t.estimated_row_reduction_pct);
  std::vector<std::pair<std::string, std::uint64_t>> rules;
  for (const auto& [name, r] : t.filter_rules) {
    const std::uint64_t n = r.would_filter + r.filtered;
    if (n > 0) rules.emplace_back(name, n);
  }
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (!rules.empty()) {
    out += "    Top rules:";
    for (std::size_t i = 0; i < rules.size() && i < 5; ++i) out += fmt::format(" {}={}", rules[i].first, rules[i].second);
    out += "\n";
  }
  return out;
}

}  // namespace tovra::statusreport
