#include "internal/eslistener/liveness.h"

#include <fmt/format.h>

#include "internal/textfmt/duration.h"

namespace tovra::eslistener {

std::string WholeSeconds(Nanos d) {
  return textfmt::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

GateResult ReviveGateOpen(std::string_view reason, bool seen, ActiveCounter* counter, const EvidenceFn& cold_start,
                          const EvidenceFn& awaiting_approval) {
  const bool agents_active = counter != nullptr && counter->ActiveCount() > 0;
  if (reason == "silence" && seen) {
    if (awaiting_approval && awaiting_approval()) return {false, "awaiting_user_approval"};
    return {true, ""};
  }
  if (reason == "silence") {
    if (agents_active || (cold_start && cold_start())) return {true, ""};
    return {false, "cold_start_unproven"};
  }
  if (agents_active) return {true, ""};
  return {false, "zombie_no_agents"};
}

// --- endpoint security ---

ESLiveness::BeatOutcome ESLiveness::RecordBeat(Mono at, std::uint64_t drops, const ESHeartbeat& hb) {
  std::lock_guard lock(mu_);
  BeatOutcome o;
  o.first = !seen_;
  o.after_outage = down_;
  if (down_) o.down_for = at - down_since_;
  last_at_ = at;
  last_ = hb;
  ++beats_;
  drops_at_last_ = drops;
  down_ = false;
  seen_ = true;
  return o;
}

bool ESLiveness::RecordPeerBeat(std::uint64_t peer, const ESHeartbeat& hb) {
  std::lock_guard lock(mu_);
  if (hb.peer != peer || hb.peer < peer_floor_) return false;
  peer_beat_ = hb;
  have_peer_beat_ = true;
  return true;
}

void ESLiveness::SetControlPeerSource(std::function<std::uint64_t()> source) {
  std::lock_guard lock(mu_);
  control_peer_ = std::move(source);
}

std::optional<ESHeartbeat> ESLiveness::PeerBeat() {
  std::lock_guard lock(mu_);
  if (!have_peer_beat_ || ControlPeerNowLocked() != peer_beat_.peer) return std::nullopt;
  return peer_beat_;
}

void ESLiveness::ForgetPeerBeatUnless(std::uint64_t peer) {
  std::lock_guard lock(mu_);
  peer_floor_ = std::max(peer_floor_, peer);
  if (have_peer_beat_ && peer_beat_.peer != peer) {
    peer_beat_ = ESHeartbeat{};
    have_peer_beat_ = false;
  }
}

void ESLiveness::SetBlockedBy(std::string reason) {
  std::lock_guard lock(mu_);
  blocked_by_ = std::move(reason);
}

std::pair<Nanos, bool> ESLiveness::CheckDown(Mono now, Nanos threshold) {
  std::lock_guard lock(mu_);
  if (!seen_) return {Nanos(0), false};
  const Nanos silence = now - *last_at_;
  if (silence <= threshold || down_) return {silence, false};
  down_ = true;
  down_since_ = *last_at_;
  return {silence, true};
}

std::optional<Mono> ESLiveness::LastBeat() {
  std::lock_guard lock(mu_);
  if (!seen_) return std::nullopt;
  return last_at_;
}

bool ESLiveness::Booted() {
  std::lock_guard lock(mu_);
  return seen_;
}

std::uint64_t ESLiveness::BeatCount() {
  std::lock_guard lock(mu_);
  return beats_;
}

void ESLiveness::StampRevive(Mono now) {
  std::lock_guard lock(mu_);
  revived_at_ = now;
}

ReviveDecision ESLiveness::Decide(Mono now, ActiveCounter* counter, Nanos recover_window, Mono watchdog_start,
                                  const EvidenceFn& cold_start, const EvidenceFn& awaiting_approval,
                                  const std::function<std::uint64_t()>& heartbeat_drops) {
  bool seen;
  Nanos silence;
  std::uint64_t drops_at_last;
  {
    std::lock_guard lock(mu_);
    seen = seen_;
    silence = seen ? now - *last_at_ : now - watchdog_start;
    drops_at_last = drops_at_last_;
  }
  if (silence < recover_window) return {};
  if (seen && heartbeat_drops && heartbeat_drops() > drops_at_last) return {"", "", "drain_stall"};
  GateResult g = ReviveGateOpen("silence", seen, counter, cold_start, awaiting_approval);
  if (!g.open) return {"", "", g.blocked_by};
  return {"silence", "", ""};
}

std::string ESLiveness::ReviveDetail(std::string_view reason, Mono watchdog_start, Mono now) {
  std::lock_guard lock(mu_);
  if (seen_) {
    return fmt::format("reason={} after_silence={} beats_seen={}", reason, WholeSeconds(now - *last_at_), beats_);
  }
  return fmt::format("reason={} cold_start_silence={}", reason, WholeSeconds(now - watchdog_start));
}

// --- network extension ---

NELiveness::BeatOutcome NELiveness::RecordBeat(Mono at, const NEHeartbeat& hb) {
  std::lock_guard lock(mu_);
  BeatOutcome o;
  const std::int64_t prev_pid = pid_;
  const bool prev_down = down_;
  const Mono prev_down_since = down_since_;
  last_at_ = at;
  if (hb.extension_pid != prev_pid) {
    flows_started_hwm_ = hb.flows_started;
    flows_advanced_at_ = at;
    flows_advanced_ = false;
  } else if (hb.flows_started > flows_started_hwm_) {
    flows_started_hwm_ = hb.flows_started;
    flows_advanced_at_ = at;
    flows_advanced_ = true;
  }
  pid_ = hb.extension_pid;
  last_ = hb;
  down_ = false;
  const bool prev_seen = seen_;
  seen_ = true;
  o.old_pid = prev_pid;
  if (!prev_seen) {
    o.first = true;
    return o;
  }
  o.restarted = prev_pid != 0 && prev_pid != hb.extension_pid;
  if (prev_down) {
    o.recovered = true;
    o.down_for = at - prev_down_since;
  }
  const std::int64_t skew = static_cast<std::int64_t>(hb.flows_intercepted) -
                            static_cast<std::int64_t>(hb.flows_completed) - static_cast<std::int64_t>(hb.active_flows);
  const bool same_process = prev_pid == hb.extension_pid;
  if (skew != 0 && !(skew == last_skew_ && same_process)) {
    last_skew_ = skew;
    o.skew = skew;
  }
  return o;
}

NELiveness::DownCheck NELiveness::CheckDown(Mono now, Nanos threshold) {
  std::lock_guard lock(mu_);
  DownCheck d;
  d.seen = seen_;
  d.pid = pid_;
  if (!seen_) return d;
  d.silence = now - *last_at_;
  if (d.silence > threshold && !down_) {
    down_ = true;
    down_since_ = *last_at_;
    d.newly_down = true;
  }
  return d;
}

ReviveDecision NELiveness::Decide(Mono now, ActiveCounter* counter, Nanos recover_window, Nanos zombie_threshold,
                                  Mono watchdog_start, const EvidenceFn& cold_start,
                                  const EvidenceFn& awaiting_approval) {
  bool seen;
  Nanos silence, stall{0};
  std::uint64_t started, recovered, dropped;
  {
    std::lock_guard lock(mu_);
    seen = seen_;
    silence = seen ? now - *last_at_ : now - watchdog_start;
    if (seen && flows_advanced_at_) stall = now - *flows_advanced_at_;
    started = last_.flows_started;
    recovered = last_.flows_nil_token_recovered;
    dropped = last_.flows_nil_token_dropped;
  }
  std::string reason;
  if (silence < recover_window) {
    if (!(seen && zombie_threshold > Nanos(0) && stall >= zombie_threshold)) return {};
    reason = "zombie";
  } else {
    reason = "silence";
  }
  GateResult g = ReviveGateOpen(reason, seen, counter, cold_start, awaiting_approval);
  if (!g.open) return {"", "", g.blocked_by};
  std::string detail;
  if (reason == "zombie") {
    detail = fmt::format("reason=zombie flows_started={} flow_stall={} nil_token_recovered={} nil_token_dropped={}",
                         started, WholeSeconds(stall), recovered, dropped);
  } else if (seen) {
    detail = fmt::format("reason=silence after_silence={}", WholeSeconds(silence));
  } else {
    detail = fmt::format("reason=silence cold_start_silence={}", WholeSeconds(silence));
  }
  return {reason, detail, ""};
}

void NELiveness::SetBlockedBy(std::string reason) {
  std::lock_guard lock(mu_);
  blocked_by_ = std::move(reason);
}

void NELiveness::StampRevive(Mono now) {
  std::lock_guard lock(mu_);
  revived_at_ = now;
  flows_advanced_at_ = now;
  flows_advanced_ = false;
}

std::pair<std::int64_t, NEHeartbeat> NELiveness::Labels() {
  std::lock_guard lock(mu_);
  return {pid_, last_};
}

bool NELiveness::IsBeating(Mono now) {
  std::lock_guard lock(mu_);
  return seen_ && now - *last_at_ < kDownThreshold;
}

std::pair<bool, Nanos> NELiveness::FlowsAdvancing(Mono now, Nanos window) {
  std::lock_guard lock(mu_);
  if (!seen_ || !flows_advanced_at_ || !flows_advanced_) return {false, Nanos(0)};
  const Nanos age = now - *flows_advanced_at_;
  return {age < window, age};
}

// --- content filter ---

FilterLiveness::Outcome FilterLiveness::Apply(Mono now, std::uint64_t dropped_beats, const NEFilterHeartbeat& hb) {
  std::lock_guard lock(mu_);
  Outcome o;
  if (dropped_beats != beat_drops_) {
    beat_drops_ = dropped_beats;
    flows_advanced_at_ = now;
    last_at_ = now;
    blind_pid_ = 0;
  }
  o.first = !seen_;
  o.old_pid = pid_;
  o.restarted = seen_ && pid_ != 0 && pid_ != hb.extension_pid;
  if (silent_pid_ != 0 && last_at_) {
    o.resumed = true;
    o.silent_for = now - *last_at_;
  }
  silent_pid_ = 0;
  if (hb.extension_pid != pid_ || hb.flows_seen > flows_seen_hwm_) {
    flows_seen_hwm_ = hb.flows_seen;
    flows_advanced_at_ = now;
    blind_pid_ = 0;
  }
  last_at_ = now;
  pid_ = hb.extension_pid;
  seen_ = true;
  o.stalled_for = now - flows_advanced_at_;
  o.blind_already_reported = blind_pid_ == hb.extension_pid;
  return o;
}

std::optional<FilterLiveness::Silence> FilterLiveness::CheckSilence(Mono now, bool proxy_beating, Nanos threshold) {
  std::lock_guard lock(mu_);
  if (!seen_ || !last_at_ || !proxy_beating || silent_pid_ == pid_) return std::nullopt;
  const Nanos silence = now - *last_at_;
  if (silence < threshold) return std::nullopt;
  silent_pid_ = pid_;
  return Silence{silence, pid_};
}

void FilterLiveness::LatchBlind(std::int64_t pid) {
  std::lock_guard lock(mu_);
  blind_pid_ = pid;
}

std::string SortedCounterMap(const std::map<std::string, std::uint64_t>& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", k, v);
  }
  return out;
}

std::string FilterCountersDetail(const NEFilterHeartbeat& hb) {
  std::string s = fmt::format("seen={} emitted={} ip_only={} dropped={} queue={}", hb.flows_seen, hb.flows_emitted,
                              hb.flows_ip_only, hb.flows_dropped, hb.emit_queue_depth);
  if (hb.heartbeats_dropped != 0) s += fmt::format(" heartbeats_dropped={}", hb.heartbeats_dropped);
  if (!hb.give_ups.empty()) s += " give_ups[" + SortedCounterMap(hb.give_ups) + "]";
  if (!hb.declined.empty()) s += " declined[" + SortedCounterMap(hb.declined) + "]";
  return s;
}

}  // namespace tovra::eslistener
