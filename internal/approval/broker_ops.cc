// The broker's narrow operations for the daemon: snapshots, cancellations
// and the denials that need no proof.
#include <algorithm>

#include <fmt/format.h>

#include "internal/approval/broker.h"
#include "internal/approval/broker_state.h"
#include "internal/textfmt/quote.h"

namespace tovra::approval {

View Broker::ViewLocked(const Record& r) const {
  View v;
  v.id = r.id;
  v.digest = r.digest;
  v.challenge = r.challenge;
  v.issued_at = r.created_at;
  v.expires_at = r.expires_at;
  v.status = r.status;
  v.reason = r.reason;
  v.mode = r.req.mode;
  v.req = r.req;
  for (const auto& h : r.holds)
    if (h->w) ++v.waiters;
  return v;
}

std::optional<View> Broker::ViewOf(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = recs_.find(std::string(id));
  if (it == recs_.end()) return std::nullopt;
  return ViewLocked(*it->second);
}

std::vector<View> Broker::PendingFor(std::string_view console_user, std::string_view os_session) {
  std::lock_guard lock(mu_);
  std::vector<View> out;
  for (const auto& [_, r] : recs_) {
    if (r->status == "pending" && r->req.digest_input.console_user == console_user &&
        r->req.os_session == os_session) {
      out.push_back(ViewLocked(*r));
    }
  }
  return out;
}

bool Broker::CancelWithReason(std::string_view id, std::string_view reason) {
  if (std::find(std::begin(kCancelReasons), std::end(kCancelReasons), reason) == std::end(kCancelReasons)) {
    return false;
  }
  Events ev;
  {
    std::lock_guard lock(mu_);
    auto it = recs_.find(std::string(id));
    if (it == recs_.end() || it->second->status != "pending" || it->second->deciding) return false;
    CloseLocked(it->second, "cancelled", reason, ev);
  }
  Raise(ev);
  return true;
}

bool Broker::CancelUndeliveredHold(std::string_view hold_id) {
  Events ev;
  {
    std::lock_guard lock(mu_);
    auto it = by_hold_.find(std::string(hold_id));
    if (it == by_hold_.end()) return false;
    std::shared_ptr<Record> r = it->second;
    if (r->status != "pending" || r->deciding || r->req.mode != Mode::kHold || r->holds.empty()) return false;
    for (const auto& h : r->holds)
      if (h->w) return false;
    ctr_.hold_undelivered++;
    CloseLocked(r, "cancelled", "waiter_gone", ev);
  }
  Raise(ev);
  return true;
}

Status Broker::DenyUnverified(std::string_view id, std::string_view decided_by) {
  const clock::Time now = Now();
  Events ev;
  Status out;
  {
    std::lock_guard lock(mu_);
    auto it = recs_.find(std::string(id));
    if (it == recs_.end()) return Fail(Error(kErrUnknownRequest));
    std::shared_ptr<Record> r = it->second;
    if (auto st = CheckOpenLocked(r, now.wall, ev); !st) {
      out = st;
    } else {
      r->decided_by = std::string(decided_by);
      r->method = "http_unauthenticated";
      r->decided_at = now.wall;
      ctr_.denied++;
      EnqueueDecideLocked(r, "denied", "", "");
      CloseLocked(r, "denied", "", ev);
      Note(ev, "APPROVAL_DECIDED", *r);
    }
  }
  Raise(ev);
  return out;
}

Status Broker::DenyWithReason(std::string_view id, std::string_view reason) {
  if (reason != "no_approval_channel") {
    return Fail(Errorf("deny with reason: {} is not a daemon deny reason", textfmt::QuoteText(reason)));
  }
  const clock::Time now = Now();
  Events ev;
  Status out;
  {
    std::lock_guard lock(mu_);
    auto it = recs_.find(std::string(id));
    if (it == recs_.end()) return Fail(Error(kErrUnknownRequest));
    std::shared_ptr<Record> r = it->second;
    if (auto st = CheckOpenLocked(r, now.wall, ev); !st) {
      out = st;
    } else {
      r->decided_at = now.wall;
      ctr_.denied++;
      EnqueueDecideLocked(r, "denied", "", reason);
      CloseLocked(r, "denied", reason, ev);
    }
  }
  Raise(ev);
  return out;
}

int Broker::CancelConsoleUser(std::string_view console_user, std::string_view reason) {
  if (console_user.empty()) return 0;
  Events ev;
  int n = 0;
  {
    std::lock_guard lock(mu_);
    std::erase_if(grants_, [&](const auto& g) {
      auto it = recs_.find(g.second.row_id);
      return it != recs_.end() && it->second->req.digest_input.console_user == console_user;
    });
    std::vector<std::shared_ptr<Record>> hit;
    for (const auto& [_, r] : recs_) {
      if (r->req.digest_input.console_user != console_user) continue;
      if (r->status == "pending") {
        hit.push_back(r);
      } else if (r->status == "approved") {
        const bool released = std::any_of(r->holds.begin(), r->holds.end(), [](const auto& h) { return h->released; });
        if (!released) hit.push_back(r);
      }
    }
    for (const auto& r : hit) {
      CloseLocked(r, "cancelled", reason, ev);
      ++n;
    }
  }
  Raise(ev);
  return n;
}

}  // namespace tovra::approval
