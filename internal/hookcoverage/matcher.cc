#include "internal/hookcoverage/matcher.h"

#include <algorithm>

namespace tovra::hookcoverage {

std::chrono::nanoseconds AbsDuration(std::chrono::nanoseconds d) { return d < d.zero() ? -d : d; }

Matcher::Matcher(clock::Clock* clk) : clock_(clk != nullptr ? clk : &clock::System()) {}

Matcher::~Matcher() {
  // Pending calls refer back to their sessions: let go of both sides.
  for (auto& s : lru_) {
    while (s->pending.Pop()) {
    }
  }
  while (wire_order_.Pop()) {
  }
}

Time Matcher::Clock() const { return clock_->Now().wall; }

void Matcher::Gap::AddTool(std::string_view tool) {
  if (tools.size() >= kMaxGapTools) return;
  if (std::find(tools.begin(), tools.end(), tool) != tools.end()) return;
  tools.emplace_back(tool);
}

void Matcher::ExpireLocked(Time now) {
  while (const CallRef* oldest = wire_order_.Peek()) {
    if (now - (*oldest)->added_at <= kWireIndexTTL) break;
    CallRef c = *wire_order_.Pop();
    if (auto it = wire_.find(c->id); it != wire_.end() && it->second == c) wire_.erase(it);
  }
  while (const HookID* oldest = hook_order_.Peek()) {
    if (now - oldest->at <= kHookIDTTL) break;
    HookID h = *hook_order_.Pop();
    if (auto it = hooks_.find(h.id); it != hooks_.end() && it->second == h.at) hooks_.erase(it);
  }
}

Matcher::SessionRef Matcher::SessionLocked(std::string_view key, std::string_view platform) {
  if (auto it = sessions_.find(std::string(key)); it != sessions_.end()) {
    SessionRef s = it->second;
    lru_.splice(lru_.begin(), lru_, s->elem);
    if (s->platform.empty()) s->platform = std::string(platform);
    return s;
  }
  if (sessions_.size() >= kMaxSessions) EvictSessionLocked();
  auto s = std::make_shared<Session>();
  s->key = std::string(key);
  s->platform = std::string(platform);
  lru_.push_front(s);
  s->elem = lru_.begin();
  sessions_.emplace(s->key, s);
  return s;
}

void Matcher::EvictSessionLocked() {
  if (lru_.empty()) return;
  SessionRef s = lru_.back();
  lru_.pop_back();
  sessions_.erase(s->key);
  s->evicted = true;
  while (std::optional<CallRef> c = s->pending.Pop()) {
    if ((*c)->state == CovState::kPending) {
      (*c)->state = CovState::kEvicted;
      ++t.evicted;
    }
  }
  if (s->gap) {
    s->gap.reset();
    --open_gaps;
  }
}

void Matcher::IndexWireLocked(const CallRef& call) {
  if (wire_.contains(call->id)) return;
  if (std::optional<CallRef> out = wire_order_.Push(call, kMaxIndexed)) {
    if (auto it = wire_.find((*out)->id); it != wire_.end() && it->second == *out) wire_.erase(it);
  }
  wire_[call->id] = call;
}

void Matcher::IndexHookLocked(std::string_view id, Time now) {
  if (std::optional<HookID> out = hook_order_.Push(HookID{std::string(id), now}, kMaxIndexed)) {
    if (auto it = hooks_.find(out->id); it != hooks_.end() && it->second == out->at) hooks_.erase(it);
  }
  hooks_[std::string(id)] = now;
}

void Matcher::ObserveWireLocked(const JudgesFn& judges, std::string_view platform, std::string_view session_key,
                                std::string_view id, std::string_view tool, Time seen_at, Time now) {
  ExpireLocked(now);
  SessionRef s = SessionLocked(session_key, platform);
  auto call = std::make_shared<WireCall>();
  call->id = std::string(id);
  call->tool = std::string(tool);
  call->platform = std::string(platform);
  call->seen_at = seen_at;
  call->added_at = now;
  call->sess = s;
  call->judged = judges ? judges(tool) : false;
  if (!call->id.empty()) {
    if (auto it = hooks_.find(call->id); it != hooks_.end()) {
      hooks_.erase(it);
      call->state = CovState::kCovered;
      if (call->judged) ++t.covered;
      CreditLocked(s.get(), now);
      return;
    }
    IndexWireLocked(call);
  }
  if (!call->judged) return;
  if (MatchNamelessLocked(*s, call)) return;
  if (std::optional<CallRef> out = s->pending.Push(call, kMaxPendingPerSession)) {
    if ((*out)->state == CovState::kPending) {
      (*out)->state = CovState::kEvicted;
      ++t.evicted;
    }
  }
  JudgeSessionLocked(*s, now);
}

bool Matcher::MatchNamelessLocked(Session& s, const CallRef& call) {
  for (Nameless& slot : s.nameless) {
    if (slot.used || slot.tool != call->tool) continue;
    if (AbsDuration(slot.at - call->seen_at) > kNamelessSlack) continue;
    slot.used = true;
    call->state = CovState::kCovered;
    ++t.covered;
    CreditLocked(&s, call->added_at);
    return true;
  }
  return false;
}

void Matcher::ObserveFrameLocked(std::string_view platform, bool platform_covered, std::string_view session_key,
                                 std::string_view tool_use_id, bool credits, std::string_view tool, Time now) {
  ExpireLocked(now);
  if (platform_covered) seen[std::string(platform)] = true;
  if (!credits) return;
  if (!tool_use_id.empty()) {
    if (auto it = wire_.find(std::string(tool_use_id)); it != wire_.end()) {
      CallRef c = it->second;
      wire_.erase(it);
      MatchLocked(c, now);
    } else {
      IndexHookLocked(tool_use_id, now);
    }
  }
  if (session_key.empty()) return;
  SessionRef s;
  if (auto it = sessions_.find(std::string(session_key)); it != sessions_.end()) {
    s = it->second;
  } else if (platform_covered) {
    s = SessionLocked(session_key, platform);
  } else {
    return;
  }
  CreditLocked(s.get(), now);
  if (tool_use_id.empty()) NamelessLocked(*s, tool, now);
}

void Matcher::MatchLocked(const CallRef& call, Time now) {
  switch (call->state) {
    case CovState::kPending:
      if (call->judged) ++t.covered;
      break;
    case CovState::kCovered:
      break;
    case CovState::kUncovered:
    case CovState::kUnmatched:
    case CovState::kNotExpected:
      ++t.late;
      break;
    case CovState::kEvicted:
      CreditLocked(call->sess.get(), now);
      return;
  }
  call->state = CovState::kCovered;
  CreditLocked(call->sess.get(), now);
}

void Matcher::NamelessLocked(Session& s, std::string_view tool, Time now) {
  bool used = false;
  s.pending.ForEach([&](CallRef& c) {
    if (used || !c || c->state != CovState::kPending || c->tool != tool) return;
    if (AbsDuration(c->seen_at - now) > kNamelessSlack) return;
    c->state = CovState::kCovered;
    ++t.covered;
    used = true;
  });
  s.nameless[s.nameless_at] = Nameless{std::string(tool), now, used};
  s.nameless_at = (s.nameless_at + 1) % kNamelessSlots;
}

void Matcher::CreditLocked(Session* s, Time now) {
  if (s == nullptr || s->evicted) return;
  s->last_credit = std::max(s->last_credit, now);
  s->streak_n = 0;
  if (!s->gap) return;
  Gap g = std::move(*s->gap);
  s->gap.reset();
  --open_gaps;
  ++t.recovered;
  GapEvent ev;
  ev.closed = true;
  ev.session = s->key;
  ev.platform = s->platform;
  ev.calls = g.calls;
  ev.tools = std::move(g.tools);
  ev.opened_at = g.opened_at;
  ev.at = now;
  QueueLocked(std::move(ev));
}

void Matcher::QueueLocked(GapEvent ev) {
  if (outbox_.size() < kMaxOutbox) {
    outbox_.push_back(std::move(ev));
    return;
  }
  rows_unwritten.fetch_add(1, std::memory_order_relaxed);
}

void Matcher::JudgeSessionLocked(Session& s, Time now) {
  while (const CallRef* oldest = s.pending.Peek()) {
    if ((*oldest)->state == CovState::kPending && now - (*oldest)->seen_at < kJudgeWindow) return;
    CallRef c = *s.pending.Pop();
    if (c->state == CovState::kPending) JudgeLocked(s, *c, now);
  }
}

bool Matcher::ExpectedLocked(std::string_view platform) const {
  if (auto it = seen.find(platform); it != seen.end() && it->second) return true;
  auto it = installed.find(platform);
  return it != installed.end() && it->second.ok;
}

PlatformCounts& Matcher::PlatformLocked(std::string_view platform) {
  auto it = by_platform.find(platform);
  if (it == by_platform.end()) it = by_platform.emplace(std::string(platform), PlatformCounts{}).first;
  return it->second;
}

void Matcher::JudgeLocked(Session& s, WireCall& call, Time now) {
  if (!ExpectedLocked(call.platform)) {
    call.state = CovState::kNotExpected;
    ++t.not_expected;
    return;
  }
  if (s.last_credit < call.seen_at) {
    call.state = CovState::kUncovered;
    ++t.uncovered;
    ++PlatformLocked(call.platform).calls_uncovered;
    StreakLocked(s, call, now);
    return;
  }
  call.state = CovState::kUnmatched;
  ++t.unmatched;
}

void Matcher::StreakLocked(Session& s, const WireCall& call, Time now) {
  if (s.gap) {
    ++s.gap->calls;
    s.gap->AddTool(call.tool);
    return;
  }
  if (s.streak_n == 3) {
    s.streak[0] = std::move(s.streak[1]);
    s.streak[1] = std::move(s.streak[2]);
    s.streak_n = 2;
  }
  s.streak[s.streak_n++] = StreakCall{call.seen_at, call.tool};
  if (s.streak_n < 3) return;
  Time lo = s.streak[0].seen_at, hi = s.streak[0].seen_at;
  for (const StreakCall& c : s.streak) {
    lo = std::min(lo, c.seen_at);
    hi = std::max(hi, c.seen_at);
  }
  const auto span = hi - lo;
  if (span < kStreakMinSpan || span > kStreakMaxSpan) return;
  Gap g;
  g.opened_at = now;
  g.calls = 3;
  for (const StreakCall& c : s.streak) g.AddTool(c.tool);
  s.streak_n = 0;
  ++open_gaps;
  ++t.gaps;
  ++PlatformLocked(call.platform).sessions_uncovered;
  GapEvent ev;
  ev.warn = s.last_warn == Time{} || now - s.last_warn >= kWarnEvery;
  if (ev.warn) s.last_warn = now;
  ev.session = s.key;
  ev.platform = s.platform;
  ev.calls = 3;
  ev.tools = g.tools;
  ev.at = now;
  s.gap = std::move(g);
  QueueLocked(std::move(ev));
}

void Matcher::SweepAllLocked(Time now) {
  ExpireLocked(now);
  for (auto& [key, s] : sessions_) {
    if (!s->pending.empty()) JudgeSessionLocked(*s, now);
  }
}

std::vector<GapEvent> Matcher::TakeOutboxLocked() {
  std::vector<GapEvent> out;
  out.swap(outbox_);
  return out;
}

}  // namespace tovra::hookcoverage
