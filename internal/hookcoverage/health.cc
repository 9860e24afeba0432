#include "internal/hookcoverage/health.h"

#include <fmt/format.h>

#include "internal/json/fields.h"

namespace tovra::hookcoverage {

void WriteHookCoverageJSON(json::Writer& w, const HookCoverageHealth& h) {
  w.BeginObject();
  w.Key("platforms");
  w.BeginArray();
  for (const std::string& p : h.platforms) w.String(p);
  w.EndArray();
  w.UintField("sessions_uncovered", h.sessions_uncovered);
  w.IntField("open_gaps", h.open_gaps);
  w.UintField("gaps_recovered", h.gaps_recovered);
  w.UintField("calls_uncovered", h.calls_uncovered);
  w.UintField("calls_covered", h.calls_covered);
  w.UintField("calls_unmatched", h.calls_unmatched);
  w.UintField("calls_late", h.calls_late);
  w.UintField("calls_not_expected", h.calls_not_expected);
  w.UintField("calls_evicted", h.calls_evicted);
  w.UintField("audit_rows_unwritten", h.audit_rows_unwritten);
  w.Key("by_platform");
  w.BeginObject();
  for (const auto& [name, c] : h.by_platform) {
    w.Key(name);
    w.BeginObject();
    w.UintField("sessions_uncovered", c.sessions_uncovered);
    w.UintField("calls_uncovered", c.calls_uncovered);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

std::string MarshalHookCoverage(const HookCoverageHealth& h) {
  json::Writer w;
  WriteHookCoverageJSON(w, h);
  Result<std::string> text = w.Finish();
  return text ? *text : std::string();
}

Result<HookCoverageHealth> ParseHookCoverage(const json::Value& v) {
  HookCoverageHealth h;
  json::Fields f("statusHookCoverage");
  f.StringList("platforms", &h.platforms)
      .Int("sessions_uncovered", &h.sessions_uncovered)
      .Int("open_gaps", &h.open_gaps)
      .Int("gaps_recovered", &h.gaps_recovered)
      .Int("calls_uncovered", &h.calls_uncovered)
      .Int("calls_covered", &h.calls_covered)
      .Int("calls_unmatched", &h.calls_unmatched)
      .Int("calls_late", &h.calls_late)
      .Int("calls_not_expected", &h.calls_not_expected)
      .Int("calls_evicted", &h.calls_evicted)
      .Int("audit_rows_unwritten", &h.audit_rows_unwritten);
  if (auto st = f.Decode(v); !st) return Fail(st.error());
  if (std::optional<json::Value> bp = v.Find("by_platform"); bp && bp->IsObject()) {
    for (const json::Member& m : bp->Members()) {
      PlatformCounts c;
      json::Fields pf("statusHookCoveragePlatform");
      pf.Int("sessions_uncovered", &c.sessions_uncovered).Int("calls_uncovered", &c.calls_uncovered);
      if (auto st = pf.Decode(m.value); !st) return Fail(st.error());
      h.by_platform[std::string(m.key)] = c;
    }
  }
  return h;
}

std::string HookCoverageStatusSuffix(const HookCoverageHealth& h) {
  if (h.open_gaps == 1) return ": the hook lane is not covering this session";
  if (h.open_gaps >= 2) return fmt::format(": the hook lane is not covering {} sessions", h.open_gaps);
  return "";
}

void PrintHookCoveragePlatforms(std::ostream& out, const HookCoverageHealth& h) {
  for (const auto& [name, c] : h.by_platform) {
    out << fmt::format("      {}: {} gap(s), {} uncovered call(s)\n", name, c.sessions_uncovered, c.calls_uncovered);
  }
}

void PrintHookCoverage(std::ostream& out, const HookCoverageHealth& h) {
  out << "  Hook Coverage (agent hook vs. the wire)\n";
  out << fmt::format("    Judged:    {}\n", fmt::join(h.platforms, ", "));
  out << fmt::format("    Covered:   {} wire tool call(s) had their hook frame\n", h.calls_covered);
  if (h.calls_uncovered != 0) {
    out << fmt::format("    Uncovered: {} tool call(s) seen on the wire with no hook frame{}\n", h.calls_uncovered,
                       HookCoverageStatusSuffix(h));
  } else {
    out << "    Uncovered: 0 (no judged tool call ran without a hook frame)\n";
  }
  if (h.sessions_uncovered != 0) {
    out << fmt::format(
        "    Gaps:      {} since boot, {} open now, {} recovered (the local audit log has a row for each)\n",
        h.sessions_uncovered, h.open_gaps, h.gaps_recovered);
    PrintHookCoveragePlatforms(out, h);
  }
  if (h.calls_unmatched != 0) {
    out << fmt::format("    Unmatched: {} (no frame in time, but the session's hook lane was alive: not a gap)\n",
                       h.calls_unmatched);
  }
  if (h.calls_not_expected != 0) {
    out << fmt::format(
        "    Not expected: {} (the harness's hook has not spoken since boot and is not installed here)\n",
        h.calls_not_expected);
  }
  if (h.calls_evicted != 0 || h.audit_rows_unwritten != 0) {
    out << fmt::format("    Bounds:    {} call(s) dropped unjudged, {} audit row(s) not written\n", h.calls_evicted,
                       h.audit_rows_unwritten);
  }
  out << "\n";
}

}  // namespace tovra::hookcoverage
