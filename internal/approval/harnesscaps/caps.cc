#include "internal/approval/harnesscaps/caps.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/textfmt/quote.h"

namespace tovra::approval::harnesscaps {
namespace {

constexpr std::string_view kEmbedded = R"({
  "schema": "tovra-hook-timeout-caps-v1",
  "entries": [
    {
      "harness": "claude-code",
      "version": "2.1.282",
      "max_honoured_timeout_seconds": 900,
      "ladder_seconds": [60, 300, 600, 900],
      "session_survived_long_hold": true,
      "measured": true,
      "measured_at": "2026-09-29T02:18:34.637927Z",
      "probe_commit": "4e1c09a",
      "measured_by": "hook-timeout-ladder",
      "evidence": "probes/hook-timeout/claude-code-2.1.282.json",
      "ladder_truncated": false
    }
  ]
})";

constexpr int64_t kMinRequest = 30, kMaxRequest = 3600, kMargin = 15, kFloor = 15;

}  // namespace

Result<Table> Parse(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(Wrap(doc.error(), "harnesscaps"));
  Table t;
  const json::Value root = doc->Root();
  if (auto s = root.Find("schema"); s && s->IsString()) t.schema = std::string(s->String());
  if (auto es = root.Find("entries"); es && es->IsArray()) {
    for (const json::Value& e : es->Elements()) {
      Entry row;
      auto str = [&e](std::string_view k) {
        auto v = e.Find(k);
        return v && v->IsString() ? std::string(v->String()) : std::string();
      };
      auto flag = [&e](std::string_view k) {
        auto v = e.Find(k);
        return v && v->Bool();
      };
      row.harness = str("harness");
      row.version = str("version");
      if (auto v = e.Find("max_honoured_timeout_seconds"); v && v->IsNumber()) {
        auto n = v->Int64();
        if (!n) return Fail(Wrap(n.error(), "harnesscaps"));
        row.max_honoured_timeout_sec = *n;
      }
      if (auto v = e.Find("ladder_seconds"); v && v->IsArray()) {
        for (const json::Value& x : v->Elements()) {
          if (auto n = x.Int64()) row.ladder.push_back(*n);
        }
      }
      row.session_survived_long_hold = flag("session_survived_long_hold");
      row.measured = flag("measured");
      row.measured_at = str("measured_at");
      row.probe_commit = str("probe_commit");
      row.measured_by = str("measured_by");
      row.evidence = str("evidence");
      row.ladder_truncated = flag("ladder_truncated");
      t.entries.push_back(std::move(row));
    }
  }
  if (t.schema != kSchema) return Fail(Errorf("harnesscaps: schema {}", textfmt::QuoteText(t.schema)));
  return t;
}

Result<Table> Load() { return Parse(kEmbedded); }

std::optional<int64_t> Table::Cap(std::string_view harness, std::string_view version) const {
  if (harness.empty() || version.empty()) return std::nullopt;
  for (const Entry& e : entries) {
    if (e.harness == harness && e.version == version) {
      if (!e.measured) return std::nullopt;
      return e.max_honoured_timeout_sec;
    }
  }
  return std::nullopt;
}

Budget HoldBudget(const Table& t, std::string_view harness, std::string_view version, int64_t requested_sec) {
  if (requested_sec < kMinRequest || requested_sec > kMaxRequest) {
    return {0, fmt::format("hold_budget_seconds {} outside {}\u2013{}", requested_sec, kMinRequest, kMaxRequest)};
  }
  auto cap = t.Cap(harness, version);
  if (!cap) return {0, "remote approval unavailable for this harness"};
  const int64_t budget = std::min(requested_sec, *cap) - kMargin;
  if (budget < kFloor) return {0, fmt::format("hold window {} s below the {} s floor", budget, kFloor)};
  return {budget, ""};
}

}  // namespace tovra::approval::harnesscaps
