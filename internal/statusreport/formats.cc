#include "internal/statusreport/formats.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/textfmt/duration.h"
#include "internal/textutil/cut.h"

namespace tovra::statusreport {

std::string FormatUptime(std::int64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  const std::int64_t h = s / 3600;
  const std::int64_t m = (s - 3600 * h) / 60;
  if (h < 24) return fmt::format("{}h {}m", h, m);
  return fmt::format("{}d {}h {}m", h / 24, h % 24, m);
}

std::string FormatRetryEvery(std::int64_t s) {
  if (s % 60 != 0) return fmt::format("{}s", s);
  const std::int64_t m = s / 60;
  const std::int64_t h = m / 60;
  if (m % 60 == 0) return fmt::format("{}h", h);
  if (m <= 60) return fmt::format("{}m", m);
  return fmt::format("{}h{}m", h, m - 60 * h);
}

std::string FormatDropReasons(const std::map<std::string, std::int64_t>& counts) {
  std::string out;
  for (const auto& [name, n] : counts) {
    if (n <= 0) continue;
    out += out.empty() ? " (" : ", ";
    out += fmt::format("{}={}", name, n);
  }
  if (!out.empty()) out += ")";
  return out;
}

namespace {
bool IsSpoolLayer(std::string_view layer) {
  return std::find(std::begin(kSpoolLossLayers), std::end(kSpoolLossLayers), layer) != std::end(kSpoolLossLayers);
}
}  // namespace

std::string FormatSpoolLosses(const std::optional<std::vector<StatusDropLayerRow>>& by_layer,
                              const std::optional<std::vector<StatusDropReasonRow>>& by_reason) {
  if (!by_layer) return "not reported (daemon predates drops_by_layer)";
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> entries;
  if (by_reason) {
    for (const auto& r : *by_reason) {
      if (r.cls != "loss" || !IsSpoolLayer(r.layer)) continue;
      total += r.count;
      entries[r.layer + "/" + r.reason] += r.count;
    }
  } else {
    for (const auto& r : *by_layer) {
      if (r.cls != "loss" || !IsSpoolLayer(r.layer)) continue;
      total += r.count;
      entries[r.layer] += r.count;
    }
  }
  return fmt::format("{}{}", total, FormatDropReasons(entries));
}

std::string FormatReasonRows(const std::vector<StatusDropReasonRow>& rows, const std::vector<std::string_view>& layers,
                             bool with_layer) {
  std::vector<std::pair<std::string, std::int64_t>> kept;
  for (const auto& r : rows) {
    if (r.count <= 0 || std::find(layers.begin(), layers.end(), r.layer) == layers.end()) continue;
    kept.emplace_back(with_layer ? r.layer + "/" + r.reason : r.reason, r.count);
  }
  if (kept.empty()) return "0";
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::string out;
  for (const auto& [name, n] : kept) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}={}", name, n);
  }
  return out;
}

std::optional<std::string_view> JoinLaneCauseText(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"no_recent_declared_intent",
       "This host HAS declared tool calls before, but none in the window that failed.\n"
       "      Two things look like this and Tovra cannot tell them apart from here: an agent\n"
       "      that is simply idle while processes it started keep running, or a SECOND agent\n"
       "      that was already running when Tovra was installed and so was never\n"
       "      instrumented. If you have more than one agent open, restarting the older one\n"
       "      will settle it. If the machine was just idle, ignore this."},
      {"thin_attributable_sample",
       "Some agent activity was seen but too little to conclude anything from none\n"
       "      of it correlating. Still gathering \u2014 not a fault, and not yet a clean bill\n"
       "      of health either."},
      {"no_declared_intent_supply",
       "No tool calls were declared in this window, so there is nothing to compare\n"
       "      kernel truth against. An agent that was ALREADY RUNNING when Tovra was\n"
       "      installed cannot be instrumented \u2014 its environment has no proxy variable and\n"
       "      it loaded no hook, and neither can be added to a live process.\n"
       "      ACTION: restart your agent (Claude Code, Cursor, Codex ...). Capture is\n"
       "      already recording; only the declared side is missing."},
      {"causal_link_failing",
       "Tool calls WERE declared and the correlator did not match them to kernel\n"
       "      events. This is a Tovra defect, not a configuration problem \u2014 nothing to do\n"
       "      on this machine. Please report it with `tovra diag`."},
      {"pre_daemon_ancestry",
       "These events come from processes that are an agent's descendants but whose\n"
       "      lineage is only known by walking the process tree, which is what a process\n"
       "      older than the daemon looks like. Expected shortly after install or restart;\n"
       "      it clears as those processes exit."},
      {"no_agent_traffic",
       "Most events in this window came from processes that are not agents at all\n"
       "      (browsers, build tools, CI). That is normal and needs no action."},
      {"declared_intent_expired",
       "Declarations existed but aged out before the matching kernel event arrived.\n"
       "      Usually a very busy or heavily loaded machine."},
      {"attribution_unclassified",
       "The daemon could not classify an attribution confidence. This is a Tovra\n"
       "      defect; please report it with `tovra diag`."},
      {"nil_intent_reached_check",
       "A comparison was attempted with no declaration at all. This is a Tovra\n"
       "      defect; please report it with `tovra diag`."},
  };
  for (const auto& [c, text] : kTable) {
    if (c == code) return text;
  }
  return std::nullopt;
}

std::string Truncate(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  if (n <= 3) return "...";
  const std::size_t cut = textutil::CutIndex(text, static_cast<std::int64_t>(n - 3));
  return std::string(text.substr(0, cut)) + "...";
}

std::string FormatSecondsDuration(std::int64_t seconds) {
  return textfmt::FormatDuration(std::chrono::seconds(seconds));
}

std::string OneDecimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace tovra::statusreport
