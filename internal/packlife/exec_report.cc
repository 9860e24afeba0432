#include "internal/packlife/exec_report.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "internal/execconfirm/store.h"
#include "internal/packlife/exec_confirm.h"

namespace tovra::packlife {
namespace {

constexpr std::string_view kCannotRead = "the exec-confirm ledger could not be read: the exec confirmation table is omitted";

}  // namespace

ExecReportResult ReportExecConfirm(std::string_view data_dir, std::chrono::system_clock::time_point since,
                                   bool lane_supported) {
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
  (void)(*store)->Close();
  if (!counts) {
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

void PrintReportExecConfirm(std::ostream& out, const ExecReport& r) {
  fmt::print(out,
             "exec confirmation: {} recorded-unreadable findings in the window (ledger rows, newest first, cap {}, "
             "truncated: {}); rate is exec-confirmed over the settled (confirmed plus cleared)\n",
             r.rows, r.limit, r.truncated);
  if (!r.label.empty()) fmt::print(out, "  {}\n", r.label);
  if (r.rows <= 0) return;
  fmt::print(out, "  {:<60} {:>10} {:>8} {:>12} {:>8} {:>6} {:>9}\n", "rule_id", "confirmed", "cleared",
             "unconfirmed", "pending", "rate", "identity");
  for (const ExecReportRow& row : r.by_rule) {
    const std::string rate = row.confirmed_rate_pct ? fmt::format("{:.0f}%", *row.confirmed_rate_pct) : "-";
    fmt::print(out, "  {:<60} {:>10} {:>8} {:>12} {:>8} {:>6} {:>9}\n", row.rule_id, row.confirmed, row.cleared,
               row.unconfirmed, row.pending, rate, row.identity_match);
  }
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
  w.EndObject();
}

std::string ExecReportOffLine() {
  return fmt::format("exec confirmation: off (no ledger in the data dir; {} is off by default)\n", kExecConfirmKey);
}

}  // namespace tovra::packlife
