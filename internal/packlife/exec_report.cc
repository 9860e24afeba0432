#include "internal/packlife/exec_report.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "internal/execconfirm/store.h"
#include "internal/packlife/exec_confirm.h"
#include "internal/packwire/argv_eval.h"
#include "internal/packwire/pins.h"

namespace tovra::packlife {
namespace {

constexpr std::string_view kCannotRead = "the exec-confirm ledger could not be read: the exec confirmation table is omitted";

bool ValidPin(const packwire::ExecIdentity& pin) { return packwire::ExecIdentityShape(pin).problem.empty(); }

std::string IdentityKey(std::string_view signing_id, std::string_view team_id, std::string_view cdhash) {
  std::string k(signing_id);
  k += team_id;
  k += cdhash;
  return k;
}

std::int64_t WholeHours(std::chrono::system_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::hours>(d).count();
}

void PrintPin(std::ostream& out, const ExecUnmatchedIdentity& u) {
  fmt::print(out, "    {:<58} {:<19} {}  ({} judged, {} compared)\n", u.rule_id, u.shape,
             ReportExecIdentityText(u.pin.signing_id, u.pin.team_id, u.pin.cdhash, u.pin.platform.value_or(false)),
             u.judged, u.compared);
}

}  // namespace

ExecIdentityFindings ReportExecIdentities(const std::vector<execconfirm::ExecIdentitySighting>& sightings,
                                          const std::vector<packwire::Rule>& rules) {
  ExecIdentityFindings out;
  for (const auto& s : sightings) {
    if (s.via != "name") continue;
    out.observed.push_back({s.rule_id, s.signing_id, s.team_id, s.cdhash, s.platform_binary, s.count});
  }
  std::stable_sort(out.observed.begin(), out.observed.end(),
                   [](const ExecObservedIdentity& a, const ExecObservedIdentity& b) {
                     if (a.rule_id != b.rule_id) return a.rule_id < b.rule_id;
                     if (a.count != b.count) return a.count > b.count;
                     return IdentityKey(a.signing_id, a.team_id, a.cdhash) <
                            IdentityKey(b.signing_id, b.team_id, b.cdhash);
                   });
  for (const packwire::Rule& rule : rules) {
    for (const packwire::ExecIdentity& pin : rule.match.exec_identities) {
      const packwire::ExecIdentityShapeResult shape = packwire::ExecIdentityShape(pin);
      if (!shape.problem.empty()) continue;
      ExecUnmatchedIdentity u{rule.id, shape.shape, 0, 0, pin};
      bool met = false;
      for (const auto& s : sightings) {
        if (s.rule_id != rule.id) continue;
        u.judged += s.count;
        const packwire::ArgvIdentity seen{s.signing_id, s.team_id, s.platform_binary, s.cdhash};
        if (seen.PinsReadable({pin})) u.compared += s.count;
        const packwire::ExecIdentityObserved observed{s.signing_id, s.team_id, s.platform_binary, s.cdhash};
        if (s.via == "identity" && packwire::ExecIdentityMatches(std::span(&pin, 1), observed)) met = true;
      }
      if (!met) out.unmatched.push_back(std::move(u));
    }
  }
  std::stable_sort(out.unmatched.begin(), out.unmatched.end(),
                   [](const ExecUnmatchedIdentity& a, const ExecUnmatchedIdentity& b) {
                     if (a.rule_id != b.rule_id) return a.rule_id < b.rule_id;
                     return IdentityKey(a.pin.signing_id, a.pin.team_id, a.pin.cdhash) <
                            IdentityKey(b.pin.signing_id, b.pin.team_id, b.pin.cdhash);
                   });
  return out;
}

std::int64_t ReportExecIdentityPins(const std::vector<packwire::Rule>& rules) {
  std::int64_t n = 0;
  for (const packwire::Rule& r : rules) {
    n += std::count_if(r.match.exec_identities.begin(), r.match.exec_identities.end(), ValidPin);
  }
  return n;
}

std::string ReportExecIdentityAbsenceQualifier(bool no_visibility, bool sightings_truncated, bool none_judged,
                                               bool none_compared, std::int64_t horizon_hours) {
  if (no_visibility) return "no execution visibility on this OS: absence not established";
  if (sightings_truncated) {
    return fmt::format("identity sightings cut at {} rows (the newest kept): absence not established",
                       kExecReportLimit);
  }
  if (none_judged) {
    return fmt::format("no exec of a rule with an unmatched pin was judged in the last {}: absence not established",
                       ReportSpanText(horizon_hours));
  }
  if (none_compared) {
    return "no judged exec carried the field an unmatched pin compares (identity unavailable): absence not "
           "established";
  }
  return {};
}

std::string ReportExecIdentityText(std::string_view signing_id, std::string_view team_id, std::string_view cdhash,
                                   bool platform) {
  std::vector<std::string> parts;
  if (!signing_id.empty()) parts.push_back(fmt::format("signing_id={}", signing_id));
  if (!team_id.empty()) parts.push_back(fmt::format("team_id={}", team_id));
  if (platform) parts.emplace_back("platform=true");
  if (!cdhash.empty()) parts.push_back(fmt::format("cdhash={}", cdhash));
  if (parts.empty()) return "(no identity on the frame)";
  return fmt::format("{}", fmt::join(parts, " "));
}

std::string ReportSpanText(std::int64_t hours) {
  if (hours <= 0) return "<1h";
  if (hours % 24 != 0) return fmt::format("{}h", hours);
  return fmt::format("{}d", hours / 24);
}

ExecReportResult ReportExecConfirm(std::string_view data_dir, std::chrono::system_clock::time_point since,
                                   std::chrono::system_clock::time_point until, bool lane_supported,
                                   const std::vector<packwire::Rule>& rules) {
  ExecReportResult out;
  std::error_code ec;
  const auto path = std::filesystem::path(std::string(data_dir)) / std::string(execconfirm::kFileName);
  if (!std::filesystem::exists(path, ec) || ec) return out;
  auto store = execconfirm::OpenExecConfirmStoreReadOnly(data_dir);
  if (!store) {
    out.warnings.emplace_back(
        "the exec-confirm ledger could not be opened read-only: the exec confirmation table is omitted");
    return out;
  }
  auto counts = (*store)->Counts(since, kExecReportLimit);
  if (!counts) {
    (void)(*store)->Close();
    out.warnings.emplace_back(kCannotRead);
    return out;
  }
  const auto span = until - since;
  const auto horizon = std::min<std::chrono::system_clock::duration>(span, kExecIdentityHorizon);
  auto sightings = (*store)->IdentitySightings(until - horizon, kExecReportLimit);
  (void)(*store)->Close();
  if (!sightings) {
    out.warnings.emplace_back(kCannotRead);
    return out;
  }
  ExecReport r;
  r.truncated = counts->truncated;
  if (!lane_supported) r.label = std::string(kNoVisibilityLabel);
  for (const auto& [rule, c] : counts->value) {
    ExecReportRow row{rule, c.confirmed, c.cleared, c.unconfirmed, c.pending, c.identity_match, std::nullopt};
    const std::int64_t settled = c.confirmed + c.cleared;
    if (settled > 0) {
      row.confirmed_rate_pct =
          std::round(static_cast<double>(c.confirmed) / static_cast<double>(settled) * 10000.0) / 100.0;
    }
    r.rows += c.confirmed + c.cleared + c.unconfirmed + c.pending;
    r.by_rule.push_back(std::move(row));
  }
  ExecIdentityFindings ids = ReportExecIdentities(sightings->value, rules);
  r.observed = std::move(ids.observed);
  r.unmatched = std::move(ids.unmatched);
  r.identity_sightings_truncated = sightings->truncated;
  const std::int64_t pins = ReportExecIdentityPins(rules);
  if (pins > 0 || !r.observed.empty()) r.identity_horizon_hours = WholeHours(horizon);
  if (pins > 0) {
    r.report_window_hours = WholeHours(span);
    if (!r.unmatched.empty()) {
      const bool none_judged = std::all_of(r.unmatched.begin(), r.unmatched.end(),
                                           [](const ExecUnmatchedIdentity& u) { return u.judged == 0; });
      const bool none_compared = std::all_of(r.unmatched.begin(), r.unmatched.end(),
                                             [](const ExecUnmatchedIdentity& u) { return u.compared == 0; });
      r.identity_absence_qualified =
          ReportExecIdentityAbsenceQualifier(!r.label.empty(), r.identity_sightings_truncated, none_judged,
                                             none_compared, r.identity_horizon_hours);
    }
  }
  std::sort(r.by_rule.begin(), r.by_rule.end(), [](const ExecReportRow& a, const ExecReportRow& b) {
    const std::int64_t ta = a.confirmed + a.cleared + a.unconfirmed + a.pending;
    const std::int64_t tb = b.confirmed + b.cleared + b.unconfirmed + b.pending;
    if (ta != tb) return ta > tb;
    return a.rule_id < b.rule_id;
  });
  if (r.truncated) {
    out.warnings.push_back(fmt::format(
        "exec confirmation table cut at {} rows (the newest kept); narrow --since to cover the ledger whole",
        kExecReportLimit));
  }
  out.section = std::move(r);
  return out;
}

namespace {

void PrintIdentities(std::ostream& out, const ExecReport& r) {
  const std::string horizon = ReportSpanText(r.identity_horizon_hours);
  if (!r.observed.empty()) {
    fmt::print(out, "  identities the exec lane observed on name-matched rules in the last {} (counts, local only):\n",
               horizon);
    for (const ExecObservedIdentity& o : r.observed) {
      fmt::print(out, "    {:<58} {:>6}  {}\n", o.rule_id, o.count,
                 ReportExecIdentityText(o.signing_id, o.team_id, o.cdhash, o.platform_binary));
    }
  }
  if (r.unmatched.empty()) return;
  const std::string window =
      fmt::format("report window {}; horizon {}d; identity sightings retained {}d; argv retention {}h",
                  ReportSpanText(r.report_window_hours), 14, 14, 72);
  if (!r.identity_absence_qualified.empty()) {
    fmt::print(out, "  {} ({})\n", r.identity_absence_qualified, window);
    fmt::print(out, "  pinned identities no sighting read met (no absence claim):\n");
    for (const ExecUnmatchedIdentity& u : r.unmatched) PrintPin(out, u);
    return;
  }
  std::vector<const ExecUnmatchedIdentity*> compared, rest, unjudged;
  for (const ExecUnmatchedIdentity& u : r.unmatched) {
    if (u.compared >= 1) {
      compared.push_back(&u);
    } else if (u.judged < 1) {
      unjudged.push_back(&u);
    } else {
      rest.push_back(&u);
    }
  }
  if (!compared.empty()) {
    fmt::print(out,
               "  no identity match among judged execs in the last {} ({}): only execs joined to a "
               "recorded-unreadable finding are judged, and a pin was compared only against execs whose frame "
               "carried its field\n",
               horizon, window);
    for (const auto* u : compared) PrintPin(out, *u);
  }
  if (!rest.empty()) {
    fmt::print(out, "  pinned identities whose field was on no judged exec's frame (identity unavailable; no "
                    "absence claim):\n");
    for (const auto* u : rest) PrintPin(out, *u);
  }
  if (!unjudged.empty()) {
    fmt::print(out, "  pinned identities on rules with no judged exec in the last {} (no absence claim):\n", horizon);
    for (const auto* u : unjudged) PrintPin(out, *u);
  }
}

}  // namespace

void PrintReportExecConfirm(std::ostream& out, const ExecReport& r) {
  fmt::print(out,
             "exec confirmation: {} recorded-unreadable findings in the window (ledger rows, newest first, cap {}, "
             "truncated: {}); rate is exec-confirmed over the settled (confirmed plus cleared)\n",
             r.rows, r.limit, r.truncated);
  if (!r.label.empty()) fmt::print(out, "  {}\n", r.label);
  if (r.rows <= 0) {
    PrintIdentities(out, r);
    return;
  }
  fmt::print(out, "  {:<60} {:>10} {:>8} {:>12} {:>8} {:>6} {:>9}\n", "rule_id", "confirmed", "cleared",
             "unconfirmed", "pending", "rate", "identity");
  for (const ExecReportRow& row : r.by_rule) {
    const std::string rate = row.confirmed_rate_pct ? fmt::format("{:.0f}%", *row.confirmed_rate_pct) : "-";
    fmt::print(out, "  {:<60} {:>10} {:>8} {:>12} {:>8} {:>6} {:>9}\n", row.rule_id, row.confirmed, row.cleared,
               row.unconfirmed, row.pending, rate, row.identity_match);
  }
  PrintIdentities(out, r);
}

void WriteExecReport(json::Writer& w, const ExecReport& r) {
  w.BeginObject();
  w.IntField("rows", r.rows);
  w.IntField("limit", r.limit);
  w.BoolField("truncated", r.truncated);
  w.StringField("label", r.label, json::Omit::kEmpty);
  w.Key("by_rule");
  if (r.by_rule.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ExecReportRow& row : r.by_rule) {
      w.BeginObject();
      w.StringField("rule_id", row.rule_id);
      w.IntField("exec_confirmed", row.confirmed);
      w.IntField("exec_cleared", row.cleared);
      w.IntField("unconfirmed", row.unconfirmed);
      w.IntField("pending", row.pending);
      w.IntField("identity_match", row.identity_match);
      if (row.confirmed_rate_pct) w.DoubleField("exec_confirmed_rate_pct", *row.confirmed_rate_pct);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.observed.empty()) {
    w.Key("observed_identities");
    w.BeginArray();
    for (const ExecObservedIdentity& o : r.observed) {
      w.BeginObject();
      w.StringField("rule_id", o.rule_id);
      w.StringField("signing_id", o.signing_id, json::Omit::kEmpty);
      w.StringField("team_id", o.team_id, json::Omit::kEmpty);
      w.StringField("cdhash", o.cdhash, json::Omit::kEmpty);
      w.BoolField("platform_binary", o.platform_binary, json::Omit::kEmpty);
      w.IntField("count", o.count);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.unmatched.empty()) {
    w.Key("unmatched_identities");
    w.BeginArray();
    for (const ExecUnmatchedIdentity& u : r.unmatched) {
      w.BeginObject();
      w.StringField("rule_id", u.rule_id);
      w.StringField("shape", u.shape);
      w.IntField("judged_execs", u.judged);
      w.IntField("compared_execs", u.compared);
      w.StringField("signing_id", u.pin.signing_id, json::Omit::kEmpty);
      w.StringField("team_id", u.pin.team_id, json::Omit::kEmpty);
      if (u.pin.platform) w.BoolField("platform", *u.pin.platform);
      w.StringField("cdhash", u.pin.cdhash, json::Omit::kEmpty);
      w.EndObject();
    }
    w.EndArray();
  }
  w.IntField("identity_horizon_hours", r.identity_horizon_hours, json::Omit::kEmpty);
  w.IntField("report_window_hours", r.report_window_hours, json::Omit::kEmpty);
  w.BoolField("identity_sightings_truncated", r.identity_sightings_truncated, json::Omit::kEmpty);
  w.StringField("identity_absence_qualified", r.identity_absence_qualified, json::Omit::kEmpty);
  w.EndObject();
}

std::string ExecReportOffLine() {
  return fmt::format("exec confirmation: off (no ledger in the data dir; {} is off by default)\n", kExecConfirmKey);
}

}  // namespace tovra::packlife
