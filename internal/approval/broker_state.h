// The broker's in-memory records: requests, their holds, the write-behind
// operations. Private to the broker's files.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/approval/broker.h"

namespace tovra::approval {

struct HoldState {
  std::string key, id, tool_use_id;
  PeerCred peer;
  std::shared_ptr<Waiter> w;
  bool done = false, released = false, executed = false, abandoned = false;
  uint64_t post_timer = 0;
  uint64_t waiter_timer = 0;
};

// Closed once the request's insert was written, failed or dropped.
struct PersistSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  void Close(std::optional<Error> e) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
};

struct Record {
  std::string id, digest, grant_key, nonce, dedup, challenge;
  IssueRequest req;
  TimePoint created_at, expires_at, decided_at;
  std::string status, reason, decided_by, method;
  std::optional<hookwire::Guidance> guidance;
  std::vector<std::shared_ptr<HoldState>> holds;  // in creation order
  std::optional<TimePoint> closed_at;
  bool deciding = false, executed_while_deciding = false;
  std::shared_ptr<PersistSignal> persisted = std::make_shared<PersistSignal>();
  bool dropped = false;
  std::string remote_hold_id;
  bool expiry_delivered = false;
  std::string expired_then;
  uint64_t expiry_timer = 0;

  std::shared_ptr<HoldState> FindHold(std::string_view key) const {
    for (const auto& h : holds)
      if (h->key == key) return h;
    return nullptr;
  }
};

struct Broker::PersistOp {
  int kind = 0;  // 1 insert, 2 decide, 3 transition, 4 expiry_outcome
  std::shared_ptr<Record> rec;
  HeldRow row;
  HeldDecision dec;
  HeldTransition tr;
  std::string exp_value;
};

}  // namespace tovra::approval
