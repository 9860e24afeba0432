#include "internal/eslistener/reviver.h"

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/platform/build.h"
#include "internal/textfmt/duration.h"

namespace tovra::eslistener {

std::optional<std::string> ConsoleUserUID() {
  // Only the macOS build has a console GUI session to relaunch into.
  if (!platform::build().macos_paths) return std::nullopt;
  return std::nullopt;
}

std::vector<std::string> LayersInReason(std::string_view reason) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= reason.size()) {
    std::size_t end = reason.find('+', start);
    if (end == std::string_view::npos) end = reason.size();
    const std::string_view part = reason.substr(start, end - start);
    const std::size_t us = part.find('_');
    if (us != std::string_view::npos && us > 0) out.emplace_back(part.substr(0, us));
    start = end + 1;
  }
  return out;
}

Reviver::Reviver(Nanos base_cooldown, clock::Clock& clock, Seams seams)
    : clock_(clock),
      seams_(std::move(seams)),
      base_cooldown_(base_cooldown),
      cooldown_(base_cooldown),
      no_console_gate_(base_cooldown, clock) {
  if (!seams_.console_uid) seams_.console_uid = &ConsoleUserUID;
  if (!seams_.relaunch) seams_.relaunch = [](std::string) {};
}

bool Reviver::TryRelaunch(std::string_view reason) {
  std::string uid;
  {
    std::lock_guard lock(mu_);
    const Mono t = clock_.Now().mono;
    if (last_tried_ && t - *last_tried_ < cooldown_) {
      suppressed_by_cooldown_.fetch_add(1);
      return false;
    }
    const std::optional<std::string> console = seams_.console_uid();
    if (!console) {
      const std::uint64_t total = no_console_session_.fetch_add(1) + 1;
      const auto gate = no_console_gate_.Allow();
      if (gate.admitted) {
        log::Warn(
            "extension watchdog: no console GUI session — cannot relaunch TovraAgent (reason={} refused_total={} "
            "suppressed_since_last_line={})",
            reason, total, gate.suppressed);
      }
      return false;
    }
    uid = *console;
    last_tried_ = t;
    last_reason_ = std::string(reason);
    const std::uint64_t attempts = attempts_.fetch_add(1) + 1;
    ++attempts_since_recovery_;
    for (std::string& layer : LayersInReason(reason)) pending_layers_.insert(std::move(layer));
    if (attempts_since_recovery_ == 3) {
      cooldown_ = 2 * base_cooldown_;
    } else if (attempts_since_recovery_ > 3) {
      cooldown_ = 2 * cooldown_;
    }
    cooldown_ = std::min<Nanos>(cooldown_, kMaxCooldown);
    log::Error(
        "extension watchdog: relaunching TovraAgent.app (uid={}) to re-request extension activation — reason={} "
        "attempt={} attempts_since_recovery={} next_cooldown={}",
        uid, reason, attempts, attempts_since_recovery_, textfmt::FormatDuration(cooldown_));
  }
  seams_.relaunch(uid);
  return true;
}

void Reviver::RecordSuppression(std::string_view reason) {
  if (reason == "drain_stall") suppressed_drain_stall_.fetch_add(1);
  if (reason == "awaiting_user_approval") suppressed_awaiting_user_.fetch_add(1);
}

void Reviver::NoteRecovered(std::string_view layer) {
  std::lock_guard lock(mu_);
  auto it = pending_layers_.find(std::string(layer));
  if (it == pending_layers_.end()) return;
  pending_layers_.erase(it);
  if (pending_layers_.empty()) {
    log::Info("extension watchdog: {} recovered after {} relaunch attempt(s); cooldown reset from {} to {}", layer,
              attempts_since_recovery_, textfmt::FormatDuration(cooldown_), textfmt::FormatDuration(base_cooldown_));
    attempts_since_recovery_ = 0;
    cooldown_ = base_cooldown_;
    return;
  }
  std::string names;
  for (const std::string& l : pending_layers_) names += (names.empty() ? "" : " ") + l;
  log::Info("extension watchdog: {} recovered; still waiting on [{}] before the relaunch backoff resets (cooldown {})",
            layer, names, textfmt::FormatDuration(cooldown_));
}

bool Reviver::WithinReviveWindow(Mono now) {
  std::lock_guard lock(mu_);
  return last_tried_ && now - *last_tried_ < kReviveWindow;
}

RelaunchStats Reviver::Stats() {
  RelaunchStats s;
  {
    std::lock_guard lock(mu_);
    s.last_attempt = last_tried_;
    s.last_reason = last_reason_;
    s.cooldown = cooldown_;
    s.attempts_since_recovery = attempts_since_recovery_;
  }
  s.attempts = attempts_.load();
  s.suppressed_by_cooldown = suppressed_by_cooldown_.load();
  s.suppressed_awaiting_user = suppressed_awaiting_user_.load();
  s.suppressed_drain_stall = suppressed_drain_stall_.load();
  s.no_console_session = no_console_session_.load();
  s.base_cooldown = base_cooldown_;
  return s;
}

}  // namespace tovra::eslistener
