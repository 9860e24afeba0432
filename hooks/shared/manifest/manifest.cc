#include "hooks/shared/manifest/manifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/textfmt/space.h"

namespace tovra::manifest {
namespace {

// A version as an agent prints it, reduced to the bare version: "2.1.3
// (Claude Code)" and "  2.1.3" both become "2.1.3".
std::string_view NormalizeVersion(std::string_view v) {
  v = textfmt::TrimSpace(v);
  const auto cut = v.find_first_of(" (");
  if (cut != std::string_view::npos && cut > 0) v = v.substr(0, cut);
  return textfmt::TrimSpace(v);
}

bool AnyEventCarriesDecision(const Manifest& m) {
  return std::ranges::any_of(m.events, [](const Event& e) { return e.carry_decision; });
}

}  // namespace

const Event* Manifest::Find(std::string_view name) const {
  for (const Event& e : events) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::optional<Event> Manifest::EventFor(std::string_view name) const {
  const Event* e = Find(name);
  if (e == nullptr) return std::nullopt;
  return *e;
}

Phase Manifest::PhaseFor(std::string_view name) const {
  const Event* e = Find(name);
  return e == nullptr ? Phase::kNone : ParsePhase(e->phase);
}

bool Manifest::CarriesDecision(std::string_view name) const {
  const Event* e = Find(name);
  return e != nullptr && e->carry_decision;
}

bool Manifest::CanHold(std::string_view name) const {
  const Event* e = Find(name);
  return e != nullptr && e->can_hold && e->carry_decision && e->can_block &&
         ParsePhase(e->phase) == Phase::kPre && e->managed_settings_tier &&
         e->hold_timeout_configurable && e->conf == kConfMeasured && !e->fixture.empty();
}

std::string Manifest::SteerChannelFor(std::string_view name) const {
  const Event* e = Find(name);
  return e == nullptr ? std::string() : e->steer_channel;
}

bool Manifest::CarriesNotice(std::string_view name) const {
  const Event* e = Find(name);
  return e != nullptr && e->can_notice && !e->notice_channel.empty();
}

std::string Manifest::NoticeChannelFor(std::string_view name) const {
  const Event* e = Find(name);
  return e != nullptr && e->can_notice ? e->notice_channel : std::string();
}

std::string Manifest::NoticeCarrier() const {
  const Event* pre_narrative = nullptr;
  const Event* pre_tool = nullptr;
  for (const Event& e : events) {
    if (!e.can_notice || e.notice_channel.empty()) continue;
    switch (ParsePhase(e.phase)) {
      case Phase::kPost:
        return e.name;
      case Phase::kPre:
        if (e.kind != "tool") {
          if (pre_narrative == nullptr) pre_narrative = &e;
        } else if (pre_tool == nullptr) {
          pre_tool = &e;
        }
        break;
      default:
        break;
    }
  }
  if (pre_narrative != nullptr) return pre_narrative->name;
  if (pre_tool != nullptr) return pre_tool->name;
  return {};
}

LaneResult Manifest::Lane(std::string_view installed_version) const {
  if (status == kStatusDesigned) {
    return {std::string(kLaneDesigned), "designed, not implemented"};
  }
  if (!probe.run) {
    return {std::string(kLaneUnprobed), "no fixtures captured by us; probe: not-run"};
  }
  if (installed_version.empty()) {
    return {std::string(kLaneNotInstalled),
            fmt::format("harness not installed on this machine, so nothing could be measured "
                        "here; the fixtures behind this row were captured against {} ({}) on a "
                        "machine that had it",
                        probe.probed_against_version, probe.fixture_dir)};
  }
  if (NormalizeVersion(installed_version) != NormalizeVersion(probe.probed_against_version)) {
    return {std::string(kLaneDegraded),
            fmt::format("installed {} but fixtures were captured against {}; re-run {} to clear",
                        installed_version, probe.probed_against_version, probe.fixture_dir)};
  }
  if (enforce.rating != kRatingEnforceable) {
    return {std::string(kLaneObserveOnly),
            "no admin-owned config path a developer cannot edit: " + enforce.note};
  }
  if (AnyEventCarriesDecision(*this)) return {std::string(kLaneEnforcing), ""};
  return {std::string(kLaneObserveOnly), "no event in this manifest carries a decision"};
}

}  // namespace tovra::manifest
