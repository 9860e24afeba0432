#include "internal/cloud/forwarder.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "internal/cloud/client.h"
#include "internal/cloud/event_decode.h"
#include "internal/cloud/event_json.h"
#include "internal/cloud/ingest_clock.h"
#include "internal/cloud/ingest_push.h"
#include "internal/cloud/label_basename.h"
#include "internal/cloud/label_classes.h"
#include "internal/cloud/label_handshake.h"
#include "internal/cloud/startup_tables.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/textfmt/duration.h"

namespace tovra::cloud {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 20> kHotActions{
    "DIVERGENCE_DETECTED", "TOOL_DECISION",     "TOOL_RESULT",       "INTENT_FRAME",         "LLM_HTTP_REQUEST",
    "LLM_HTTP_RESPONSE",   "LLM_ASSISTANT_TEXT", "LLM_USER_PROMPT",  "LLM_CONNECTION",       "MCP_TOOL_CALL",
    "MCP_TOOL_RESULT",     "MCP_PROMPT_USE",    "MCP_RESOURCE_READ", "HTTP_REQUEST_BLOCKED", "POLICY_FLAGGED",
    "BLOCKED",             "SUBAGENT_SPAWN",    "BROWSER_CHAT_CONNECTION", "EVENT_DROPPED", "SESSION_SNAPSHOT"};
constexpr std::array<std::string_view, 5> kHotPrefixes{"LLM_", "MCP_", "BLOCKED_", "DECISION_BLOCK", "PIPELINE_"};

std::string DedupKey(const TovraEvent& e) {
  if (!e.event_id.empty()) return "id:" + e.event_id;
  return e.action_type + "|" + e.agent_id + "|" + FormatEventTime(e.timestamp).value_or("");
}

bool Expired(const TovraEvent& e, std::chrono::system_clock::time_point now) {
  if (e.timestamp.unix_seconds == 0 && e.timestamp.nanos == 0) return false;
  const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(e.timestamp.unix_seconds));
  return now - ts > std::chrono::duration_cast<std::chrono::system_clock::duration>(kIngestExpiryAge);
}

}  // namespace

bool IsHotEvent(const TovraEvent& e) {
  if (!e.session_event.empty() || e.decision == "BLOCK") return true;
  if (std::find(kHotActions.begin(), kHotActions.end(), e.action_type) != kHotActions.end()) return true;
  return std::any_of(kHotPrefixes.begin(), kHotPrefixes.end(),
                     [&](std::string_view p) { return e.action_type.starts_with(p); });
}

struct Forwarder::Lane {
  Lane(std::string n, LaneConfig c, SpoolOptions so) : name(std::move(n)), cfg(c), spool(std::move(so)) {}

  std::string name;
  LaneConfig cfg;

  mutable std::mutex mu;  // buffer, recovered_at_front, drained, spill_closed, wake
  std::deque<Item> buffer;
  std::size_t recovered_at_front = 0;
  bool drained = false;
  bool wake = false;
  std::condition_variable wake_cv;

  std::mutex spill_mu;
  std::condition_variable spill_cv;
  std::deque<Item> spill;
  std::size_t spill_cap = 4096;
  bool spill_closed = false;
  std::chrono::steady_clock::time_point spill_closed_log{};

  std::mutex file_mu;  // the spool
  Spool spool;
  std::map<std::uint64_t, std::size_t> unsettled;  // spool read -> events not yet settled

  std::atomic<std::size_t> last_len{0};
  std::atomic<std::int64_t> spool_head{0};
  std::atomic<std::uint64_t> cap_trim_failures{0};
  mutable std::shared_mutex last_push_mu;
  HealthTime last_push_ok{};
  std::string last_push_err;
  HealthTime last_push_err_at{};

  std::atomic<std::int64_t> last_flush{0};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> stop_attempt_used{false};
  std::atomic<std::uint64_t> enqueued{0}, pushed{0}, push_errors{0}, overflowed{0}, recovered{0}, deduped{0};
  std::atomic<std::uint64_t> spill_channel_full{0}, spill_closed_n{0}, rejected_422{0}, rejected_partial_200{0};
  std::atomic<std::uint64_t> overflow_spool_lost{0}, buffer_expired{0};
};

Forwarder::Forwarder(Client* client, std::string data_dir, ForwarderOptions options)
    : client_(client),
      data_dir_(std::move(data_dir)),
      opt_(std::move(options)),
      clock_(opt_.clock != nullptr ? opt_.clock : &clock::System()) {
  DropReasons();
  auto make = [&](std::string name, LaneConfig cfg, std::string_view file) {
    SpoolOptions so;
    so.path = data_dir_ + "/" + std::string(file);
    so.lane = name;
    so.cap = opt_.spool_cap;
    so.batch_size = cfg.batch_size;
    so.ingest_now = [this]() -> std::optional<std::chrono::system_clock::time_point> {
      if (client_ == nullptr) return std::nullopt;
      auto reading = client_->GetIngestClock().Latest();
      if (!reading) return std::nullopt;
      const clock::Time now = clock_->Now();
      auto est = IngestNowAt(*reading, now.wall, clock::Since(*clock_, reading->received));
      if (est.err) return std::nullopt;
      return est.estimate.now;
    };
    so.reapply = [this](TovraEvent& e) { e = Reapply(std::move(e)); };
    auto lane = std::make_unique<Lane>(std::move(name), cfg, std::move(so));
    lane->spill_cap = std::max<std::size_t>(cfg.buffer_cap, 4096);
    return lane;
  };
  hot_ = make("hot", opt_.hot, "forwarder-hot-overflow.jsonl");
  bulk_ = make("bulk", opt_.bulk, "forwarder-bulk-overflow.jsonl");
  if (!data_dir_.empty()) {
    Spool::MigrateLegacy(data_dir_);
    Spool::SweepStaleTrimTemps(data_dir_, clock_->Now().wall);
  }
}

// A forwarder that never started holds no task; its owner may be torn down at
// process exit (the drop counter holds it as its emitter), when spooling or
// logging is no longer safe, so only a started one is stopped here.
Forwarder::~Forwarder() {
  if (started_) Stop();
}

void Forwarder::ApplyContentPolicy(bool log_bodies) {
  if (log_bodies) return;
  redact_ = true;
  withhold_ = true;
}

TovraEvent Forwarder::Reapply(TovraEvent e) const {
  // Most events carry no basename label to repair: skip the copy.
  bool repair = false;
  for (const char* key : {"child_process", "process_name"}) {
    auto it = e.labels.find(key);
    repair |= it != e.labels.end() && !IsLabelBasename(it->second);
  }
  if (repair) e = BoundBasenameLabels(e);
  if (redact_) e = RedactEventContent(e);
  return e;
}

void Forwarder::Start() {
  started_ = true;
  for (Lane* lane : {hot_.get(), bulk_.get()}) {
    spills_.emplace_back([this, lane](std::stop_token st) { SpillWorker(*lane, st); });
  }
  for (Lane* lane : {hot_.get(), bulk_.get()}) loops_.emplace_back([this, lane] { FlushLoop(*lane); });
  if (opt_.budget_loop) loops_.emplace_back([this](std::stop_token st) { opt_.budget_loop(st); });
  log::Info("event forwarder started (hot={}@{}, bulk={}@{})", hot_->cfg.buffer_cap,
            textfmt::FormatDuration(hot_->cfg.flush_interval), bulk_->cfg.buffer_cap,
            textfmt::FormatDuration(bulk_->cfg.flush_interval));
}

void Forwarder::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(stop_mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    for (Lane* lane : {hot_.get(), bulk_.get()}) {
      std::lock_guard lock(lane->mu);
      lane->wake_cv.notify_all();
    }
    for (auto& t : loops_) {
      t.request_stop();
      if (t.joinable()) t.join();
    }
    loops_.clear();
    // Without running loops (never started) the lanes still spill their
    // buffers, so nothing held in memory is lost.
    for (Lane* lane : {hot_.get(), bulk_.get()}) {
      bool drained;
      {
        std::lock_guard lock(lane->mu);
        drained = lane->drained;
      }
      if (!drained) ShutdownLane(*lane);
    }
    for (auto& t : spills_) t.request_stop();
    for (Lane* lane : {hot_.get(), bulk_.get()}) {
      std::lock_guard lock(lane->spill_mu);
      lane->spill_cv.notify_all();
    }
    for (auto& t : spills_) {
      if (t.joinable()) t.join();
    }
    spills_.clear();
    // Spill workers that never ran: close the channels and spool what they hold.
    for (Lane* lane : {hot_.get(), bulk_.get()}) {
      std::vector<Item> rest;
      {
        std::lock_guard lock(lane->spill_mu);
        lane->spill_closed = true;
        rest.assign(std::make_move_iterator(lane->spill.begin()), std::make_move_iterator(lane->spill.end()));
        lane->spill.clear();
      }
      if (!rest.empty()) AppendOverflow(*lane, std::move(rest));
    }
    if (opt_.budget_save) opt_.budget_save();
    log::Info("event forwarder stopped");
  });
}

void Forwarder::Enqueue(TovraEvent event) {
  if (opt_.annotate) event = opt_.annotate(std::move(event));
  event = Reapply(std::move(event));
  if (opt_.observe) opt_.observe(event);
  const bool hot = IsHotEvent(event);
  bands_.Add(event, hot);
  EnqueueTo(hot ? *hot_ : *bulk_, Item{std::move(event), 0});
}

void Forwarder::EnqueueTo(Lane& lane, Item item) {
  lane.enqueued.fetch_add(1, std::memory_order_relaxed);
  bool wake = false;
  {
    std::lock_guard lock(lane.mu);
    if (lane.drained) {
      SpillOrCountLocked(lane, std::move(item));
      return;
    }
    const bool was_empty = lane.buffer.empty();
    if (lane.buffer.size() >= lane.cfg.buffer_cap) {
      if (lane.recovered_at_front > 0) --lane.recovered_at_front;
      Item oldest = std::move(lane.buffer.front());
      lane.buffer.pop_front();
      SpillOrCountLocked(lane, std::move(oldest));
    }
    lane.buffer.push_back(std::move(item));
    const std::int64_t last = lane.last_flush.load();
    const std::int64_t now = clock_->Now().mono.time_since_epoch().count() + 1;
    if (was_empty && (last == 0 || now - last >= std::chrono::nanoseconds(1s).count()) && !lane.wake) {
      lane.wake = true;
      wake = true;
    }
  }
  if (wake) lane.wake_cv.notify_one();
}

void Forwarder::SpillOrCountLocked(Lane& lane, Item item) {
  const DropReasonTable& r = DropReasons();
  std::unique_lock lock(lane.spill_mu);
  if (lane.spill_closed) {
    const std::uint64_t n = lane.spill_closed_n.fetch_add(1) + 1;
    drops::Record(r.spill_closed_at_shutdown, item.event.action_type);
    const auto now = std::chrono::steady_clock::now();
    if (lane.spill_closed_log == std::chrono::steady_clock::time_point{} || now - lane.spill_closed_log >= 10s) {
      lane.spill_closed_log = now;
      log::Warn("forwarder[{}]: a {} event is lost: it arrived after this lane's spool closed at shutdown ({}); {} lost "
                "on this lane since, {} of them not logged since the last line",
                lane.name, item.event.action_type, "spill_closed_at_shutdown", n, 0);
    }
    lock.unlock();
    Settle(lane, {item});
    return;
  }
  if (lane.spill.size() >= lane.spill_cap) {
    lane.spill_channel_full.fetch_add(1);
    drops::Record(r.spill_channel_full, item.event.action_type);
    lock.unlock();
    Settle(lane, {item});
    return;
  }
  lane.overflowed.fetch_add(1);
  lane.spill.push_back(std::move(item));
  lock.unlock();
  lane.spill_cv.notify_one();
}

void Forwarder::SpillWorker(Lane& lane, std::stop_token st) {
  std::vector<Item> batch;
  for (;;) {
    {
      std::unique_lock lock(lane.spill_mu);
      lane.spill_cv.wait_for(lock, 100ms, [&] { return lane.spill.size() >= 256 || st.stop_requested(); });
      while (!lane.spill.empty() && batch.size() < 256) {
        batch.push_back(std::move(lane.spill.front()));
        lane.spill.pop_front();
      }
      if (st.stop_requested()) {
        lane.spill_closed = true;
        for (auto& it : lane.spill) batch.push_back(std::move(it));
        lane.spill.clear();
      }
    }
    if (!batch.empty()) AppendOverflow(lane, std::exchange(batch, {}));
    if (st.stop_requested()) return;
  }
}

void Forwarder::AppendOverflow(Lane& lane, std::vector<Item> items) {
  if (items.empty()) return;
  std::vector<TovraEvent> events;
  events.reserve(items.size());
  for (const Item& it : items) events.push_back(it.event);
  {
    std::lock_guard lock(lane.file_mu);
    const std::size_t lost = lane.spool.Append(events);
    if (lost > 0) {
      lane.overflowed.fetch_sub(std::min<std::uint64_t>(lost, lane.overflowed.load()));
      lane.overflow_spool_lost.fetch_add(lost);
    }
    NoteSpool(lane);
  }
  // Written again (or booked lost): whatever spool read they came from is
  // settled for them.
  Settle(lane, items);
}

void Forwarder::Settle(Lane& lane, const std::vector<Item>& items) {
  std::lock_guard lock(lane.file_mu);
  for (const Item& it : items) {
    if (it.ticket == 0) continue;
    auto u = lane.unsettled.find(it.ticket);
    if (u == lane.unsettled.end()) continue;
    if (--u->second == 0) {
      lane.unsettled.erase(u);
      lane.spool.Settle(it.ticket);
    }
  }
  NoteSpool(lane);
}

void Forwarder::NoteSpool(Lane& lane) {
  lane.spool_head.store(lane.spool.Head(), std::memory_order_relaxed);
  lane.cap_trim_failures.store(lane.spool.CapTrimFailures(), std::memory_order_relaxed);
}

void Forwarder::Recover(Lane& lane) {
  std::lock_guard flock(lane.file_mu);
  std::size_t room;
  {
    std::lock_guard lock(lane.mu);
    room = lane.cfg.buffer_cap > lane.buffer.size() ? lane.cfg.buffer_cap - lane.buffer.size() : 0;
  }
  SpoolRead read = lane.spool.ReadBack(room);
  NoteSpool(lane);
  if (read.events.empty()) return;
  lane.unsettled[read.ticket] = read.events.size();
  std::lock_guard lock(lane.mu);
  std::vector<Item> front;
  front.reserve(read.events.size());
  for (auto& e : read.events) front.push_back(Item{std::move(e), read.ticket});
  lane.buffer.insert(lane.buffer.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
  lane.recovered_at_front += front.size();
  lane.last_len.store(lane.buffer.size(), std::memory_order_relaxed);
  lane.recovered.fetch_add(front.size());
}

void Forwarder::FlushLoop(Lane& lane) {
  for (;;) {
    {
      std::unique_lock lock(lane.mu);
      lane.wake_cv.wait_for(lock, lane.cfg.flush_interval, [&] { return lane.wake || Stopping(); });
      lane.wake = false;
    }
    if (Stopping()) break;
    for (int i = 0; i < 20; ++i) {
      FlushLane(lane);
      std::lock_guard lock(lane.mu);
      if (lane.buffer.empty() || Stopping()) break;
    }
  }
  ShutdownLane(lane);
}

void Forwarder::ShutdownLane(Lane& lane) {
  FlushLane(lane);
  std::vector<Item> rest;
  {
    std::lock_guard lock(lane.mu);
    rest.assign(std::make_move_iterator(lane.buffer.begin()), std::make_move_iterator(lane.buffer.end()));
    lane.buffer.clear();
    lane.recovered_at_front = 0;
    lane.drained = true;
  }
  if (rest.empty()) return;
  lane.overflowed.fetch_add(rest.size());
  log::Warn("forwarder[{}]: stopping with {} events still buffered; spooling them to {}", lane.name, rest.size(),
            lane.spool.path());
  AppendOverflow(lane, std::move(rest));
}

void Forwarder::FlushLane(Lane& lane) {
  if (Stopping() && lane.stop_attempt_used.load()) return;
  Recover(lane);
  lane.last_flush = clock_->Now().mono.time_since_epoch().count() + 1;
  std::vector<Item> batch;
  std::vector<std::string> encoded;
  std::size_t from_spool = 0;
  const std::string machine = client_ != nullptr ? client_->MachineID() : std::string();
  {
    std::lock_guard lock(lane.mu);
    if (lane.buffer.empty()) return;
    std::size_t total = 0;
    while (!lane.buffer.empty() && batch.size() < lane.cfg.batch_size) {
      TovraEvent& e = lane.buffer.front().event;
      if (e.machine_id.empty()) e.machine_id = machine;
      auto text = EncodeTovraEvent(e);
      const std::size_t cost = text ? text->size() + 1 : kUnencodableEventBytes;
      if (!batch.empty() && total + cost > kBatchMaxBytes) break;
      total += cost;
      encoded.push_back(text ? std::move(*text) : std::string());
      batch.push_back(std::move(lane.buffer.front()));
      lane.buffer.pop_front();
    }
    from_spool = std::min(lane.recovered_at_front, batch.size());
    lane.recovered_at_front -= from_spool;
    lane.in_flight = batch.size();
  }
  struct InFlightReset {
    Lane& l;
    ~InFlightReset() { l.in_flight = 0; }
  } reset{lane};

  // Expiry at the cut, by ingest's clock.
  const DropReasonTable& r = DropReasons();
  std::vector<Item> lost;
  std::optional<std::chrono::system_clock::time_point> ingest_now;
  if (client_ != nullptr) {
    if (auto reading = client_->GetIngestClock().Latest()) {
      const clock::Time now = clock_->Now();
      auto est = IngestNowAt(*reading, now.wall, clock::Since(*clock_, reading->received));
      if (!est.err) ingest_now = est.estimate.now;
    }
  }
  std::vector<Item> kept;
  std::vector<std::string> kept_enc;
  std::size_t expired_spool = 0, expired_buffer = 0;
  std::unordered_set<std::string> seen;
  std::uint64_t dups = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (ingest_now && Expired(batch[i].event, *ingest_now)) {
      if (i < from_spool) {
        drops::Record(r.spool_expired_before_send, batch[i].event.action_type);
        lane.recovered.fetch_sub(1);
        ++expired_spool;
      } else {
        drops::Record(r.buffer_expired_before_send, batch[i].event.action_type);
        lane.buffer_expired.fetch_add(1);
        ++expired_buffer;
      }
      lost.push_back(std::move(batch[i]));
      continue;
    }
    if (!seen.insert(DedupKey(batch[i].event)).second) {
      ++dups;
      lost.push_back(std::move(batch[i]));
      continue;
    }
    kept.push_back(std::move(batch[i]));
    kept_enc.push_back(std::move(encoded[i]));
  }
  if (expired_spool + expired_buffer > 0) {
    log::Warn("forwarder[{}]: expired {} events at the cut ({} recovered from the spool, {} from the buffer) older "
              "than 167h44m29s by ingest's clock (ingest refuses events older than 168h0m0s); counted as "
              "*/expired_before_send, never sent",
              lane.name, expired_spool + expired_buffer, expired_spool, expired_buffer);
  }
  lane.deduped.fetch_add(dups);
  Settle(lane, lost);
  batch = std::move(kept);
  encoded = std::move(kept_enc);
  if (offline_ && offline_->Len() > 0) {
    // The ring's events go first, encoded again after the policy applied
    // again; duplicates of batch events among them are removed like any.
    std::vector<Item> joined = PrependOffline(lane, std::move(batch));
    std::vector<std::string> joined_enc;
    std::unordered_set<std::string> seen_ids;
    std::vector<Item> unique;
    for (Item& it : joined) {
      if (!seen_ids.insert(DedupKey(it.event)).second) {
        lane.deduped.fetch_add(1);
        Settle(lane, {it});
        continue;
      }
      if (it.event.machine_id.empty()) it.event.machine_id = machine;
      joined_enc.push_back(EncodeTovraEvent(it.event).value_or(std::string()));
      unique.push_back(std::move(it));
    }
    batch = std::move(unique);
    encoded = std::move(joined_enc);
  }
  lane.in_flight = batch.size();
  if (batch.empty()) return;
  if (local_only_ || client_ == nullptr) {
    lane.pushed.fetch_add(batch.size());
    Settle(lane, batch);
    return;
  }
  // Events the encoder refused are booked and left out; they never fail the batch.
  {
    std::vector<Item> ok;
    std::vector<std::string> ok_enc;
    std::vector<Item> refused;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (encoded[i].empty()) {
        AdmitEvent(batch[i].event);
        refused.push_back(std::move(batch[i]));
      } else {
        ok.push_back(std::move(batch[i]));
        ok_enc.push_back(std::move(encoded[i]));
      }
    }
    Settle(lane, refused);
    batch = std::move(ok);
    encoded = std::move(ok_enc);
    if (batch.empty()) return;
  }
  log::Info("forwarder[{}]: flushing {} events to cloud", lane.name, batch.size());
  std::vector<TovraEvent> events;
  events.reserve(batch.size());
  for (const Item& it : batch) events.push_back(it.event);

  auto keep_for_later = [&](std::vector<Item> items) {
    lane.overflowed.fetch_add(items.size());
    SaveForLater(lane, std::move(items));
  };
  std::chrono::nanoseconds base = 1s;
  for (int attempt = 0; attempt < kPushAttempts; ++attempt) {
    WithheldCounts withheld;
    std::vector<std::string> send_enc;
    const std::vector<std::string>* sending = &encoded;
    std::vector<TovraEvent> send_events;
    const std::vector<TovraEvent>* sending_events = &events;
    if (withhold_) {
      WithheldBatch w = WithholdUnadvertised(events, [this](std::string_view k) { return client_->AcceptsLabelKey(k); });
      if (!w.counts.empty()) {
        withheld = std::move(w.counts);
        send_events = std::move(w.events);
        for (const TovraEvent& e : send_events) send_enc.push_back(EncodeTovraEvent(e).value_or("null"));
        sending = &send_enc;
        sending_events = &send_events;
      }
    }
    if (Stopping() && lane.stop_attempt_used.load()) {
      keep_for_later(std::move(batch));
      return;
    }
    auto res = client_->PushEncoded(*sending_events, *sending);
    NotePush(lane, res ? nullptr : &res.error());
    if (res) {
      BookWithheld(withheld);
      lane.pushed.fetch_add(static_cast<std::uint64_t>(res->accepted));
      if (res->rejected <= 0) {
        log::Info("forwarder[{}]: pushed {} events successfully", lane.name, batch.size());
        Settle(lane, batch);
        NoteDelivery();
        return;
      }
      std::vector<Item> retry;
      std::vector<Item> done;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (res->retryable && res->retryable->contains(static_cast<std::int64_t>(i))) {
          retry.push_back(std::move(batch[i]));
        } else {
          done.push_back(std::move(batch[i]));
        }
      }
      const std::int64_t dropped = res->rejected - static_cast<std::int64_t>(retry.size());
      if (dropped > 0) lane.rejected_partial_200.fetch_add(static_cast<std::uint64_t>(dropped));
      log::Info("forwarder[{}]: pushed {} events, ingest rejected {} of the batch (dropped {} permanently, spooled {} "
                "future-skewed for retry)",
                lane.name, res->accepted, res->rejected, std::max<std::int64_t>(dropped, 0), retry.size());
      Settle(lane, done);
      if (!retry.empty()) keep_for_later(std::move(retry));
      NoteDelivery();
      return;
    }
    if (Stopping() && res.error().Text().find("events request failed") != std::string::npos) {
      lane.stop_attempt_used = true;
    }
    lane.push_errors.fetch_add(1);
    if (const auto* perm = As<PermanentRejectionError>(res.error())) {
      std::vector<Item> retry;
      std::vector<Item> done;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        auto it = perm->reasons.find(static_cast<std::int64_t>(i));
        const std::string reason = it == perm->reasons.end() ? "rejected_by_ingest_422" : it->second;
        if (reason.find(kFutureSkewReason) != std::string::npos) {
          retry.push_back(std::move(batch[i]));
        } else {
          drops::Record(r.ingest_rejected_422.Named(reason), batch[i].event.action_type);
          done.push_back(std::move(batch[i]));
        }
      }
      log::Error("forwarder[{}]: ingest rejected all {} events (422): dropped {} permanently, spooled {} "
                 "future-skewed for retry",
                 lane.name, events.size(), done.size(), retry.size());
      lane.rejected_422.fetch_add(done.size());
      Settle(lane, done);
      if (!retry.empty()) keep_for_later(std::move(retry));
      return;
    }
    if (attempt == kPushAttempts - 1) {
      log::Error("forwarder[{}]: overflow {} events to disk after {} retries: {}", lane.name, batch.size(),
                 kPushAttempts - 1, res.error().Text());
      keep_for_later(std::move(batch));
      return;
    }
    std::chrono::nanoseconds delay;
    const auto* rl = As<RateLimitedError>(res.error());
    if (rl != nullptr && rl->has_retry_after) {
      delay = RetryAfterDelay(rl->retry_after);
      log::Warn("forwarder[{}] rate limited (attempt {}/{}): {}, retrying in {}", lane.name, attempt + 1,
                kPushAttempts - 1, res.error().Text(), textfmt::FormatDuration(delay));
    } else {
      delay = BackoffDelay(base, attempt);
      log::Warn("forwarder[{}] push failed (attempt {}/{}): {}, retrying in {}", lane.name, attempt + 1,
                kPushAttempts - 1, res.error().Text(), textfmt::FormatDuration(delay));
      base = std::min<std::chrono::nanoseconds>(base * 2, 300s);
    }
    if (!Wait(delay)) {
      keep_for_later(std::move(batch));
      return;
    }
  }
}

std::int64_t Forwarder::Jitter(std::int64_t n) {
  if (n <= 0) return 0;
  if (opt_.jitter) return opt_.jitter(n);
  std::lock_guard lock(jitter_mu_);
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(rng_);
}

std::chrono::nanoseconds Forwarder::BackoffDelay(std::chrono::nanoseconds base, int attempt) {
  const std::chrono::nanoseconds jitter(Jitter(base.count() / 3));
  const std::chrono::nanoseconds cap = std::chrono::seconds(std::int64_t{1} << (attempt + 1));
  return std::min<std::chrono::nanoseconds>({cap, base + jitter, 300s});
}

std::chrono::nanoseconds Forwarder::RetryAfterDelay(std::chrono::nanoseconds d) {
  d = std::clamp<std::chrono::nanoseconds>(d, 1s, 120s);
  return d + std::chrono::nanoseconds(Jitter(d.count() / 4));
}

bool Forwarder::Wait(std::chrono::nanoseconds d) {
  if (opt_.sleep) {
    opt_.sleep(d);
    return !Stopping();
  }
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

std::size_t Forwarder::Pending() const {
  std::size_t n = 0;
  for (const Lane* lane : {hot_.get(), bulk_.get()}) {
    std::lock_guard lock(lane->mu);
    n += lane->buffer.size() + lane->in_flight.load();
  }
  return n;
}

std::pair<std::size_t, bool> Forwarder::FlushWithin(std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    const std::size_t pending = Pending();
    if (pending == 0) return {0, false};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {pending, true};
    for (Lane* lane : {hot_.get(), bulk_.get()}) {
      {
        std::lock_guard lock(lane->mu);
        lane->wake = true;
      }
      lane->wake_cv.notify_one();
    }
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, 20ms));
  }
}

std::size_t Forwarder::BufferLen() const {
  std::size_t n = 0;
  for (const Lane* lane : {hot_.get(), bulk_.get()}) {
    std::lock_guard lock(lane->mu);
    n += lane->buffer.size();
  }
  return n;
}

LaneStats Forwarder::Stats(bool hot) const {
  const Lane& l = hot ? *hot_ : *bulk_;
  LaneStats s;
  s.enqueued = l.enqueued;
  s.pushed = l.pushed;
  s.push_errors = l.push_errors;
  s.overflowed = l.overflowed;
  s.recovered = l.recovered;
  s.deduped = l.deduped;
  s.spill_channel_full = l.spill_channel_full;
  s.spill_closed = l.spill_closed_n;
  s.rejected_422 = l.rejected_422;
  s.rejected_partial_200 = l.rejected_partial_200;
  s.overflow_spool_lost = l.overflow_spool_lost;
  s.buffer_expired = l.buffer_expired;
  std::lock_guard lock(l.mu);
  s.buffered = l.buffer.size();
  return s;
}

void Forwarder::SetOnDeliverySuccess(std::function<void()> callback) {
  std::unique_lock lock(on_delivery_mu_);
  on_delivery_ = std::move(callback);
}

void Forwarder::NoteDelivery() {
  std::function<void()> cb;
  {
    std::shared_lock lock(on_delivery_mu_);
    cb = on_delivery_;
  }
  if (cb) cb();
}

void Forwarder::NotePush(Lane& lane, const Error* err) {
  const HealthTime now = clock_->Now().wall;
  std::unique_lock lock(lane.last_push_mu);
  if (err == nullptr) {
    lane.last_push_ok = now;
  } else {
    lane.last_push_err = err->Text();
    lane.last_push_err_at = now;
  }
}

void Forwarder::SaveForLater(Lane& lane, std::vector<Item> items) {
  if (!offline_) {
    AppendOverflow(lane, std::move(items));
    return;
  }
  const DropReasonTable& r = DropReasons();
  std::size_t pushed = 0;
  for (const Item& it : items) {
    auto text = EncodeTovraEvent(it.event);
    if (!text) {
      log::Warn("failed to marshal event for offline buffer: {}", text.error());
      drops::Record(r.offline_marshal_failed, it.event.action_type);
      continue;
    }
    ++pushed;
    if (offline_->Push(std::move(*text))) {
      log::Warn("offline buffer full, evicted oldest event");
      drops::Record(r.offline_ring_evicted, it.event.action_type);
    }
  }
  log::Warn("saved {} events to offline buffer after {} retries", pushed, kPushAttempts - 1);
  // Held in the ring (or booked lost): the spool read they came from is
  // settled for them.
  Settle(lane, items);
}

std::vector<Forwarder::Item> Forwarder::PrependOffline(Lane& lane, std::vector<Item> batch) {
  std::vector<std::string> held = offline_->Drain();
  if (held.empty()) return batch;
  const DropReasonTable& r = DropReasons();
  const HealthTime now = clock_->Now().wall;
  std::vector<Item> out;
  std::size_t expired = 0;
  for (const std::string& text : held) {
    auto e = DecodeTovraEvent(text);
    if (!e) {
      log::Warn("discarding corrupt offline event: {}", e.error());
      continue;
    }
    const bool stamped = e->timestamp.unix_seconds != 0 || e->timestamp.nanos != 0;
    const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (stamped && now_s - e->timestamp.unix_seconds > 604800) {
      drops::Record(r.offline_expired, e->action_type);
      ++expired;
      continue;
    }
    out.push_back(Item{Reapply(std::move(*e)), 0});
  }
  if (expired > 0) {
    log::Warn("expired {} offline events older than ingest's {} acceptance window", expired, "168h0m0s");
  }
  lane.recovered.fetch_add(out.size());
  log::Info("recovered {} events from offline buffer", out.size());
  for (Item& it : batch) out.push_back(std::move(it));
  return out;
}

std::size_t Forwarder::LenApprox(const Lane& lane) {
  std::unique_lock lock(lane.mu, std::try_to_lock);
  if (!lock.owns_lock()) return lane.last_len.load(std::memory_order_relaxed);
  const std::size_t n = lane.buffer.size();
  const_cast<Lane&>(lane).last_len.store(n, std::memory_order_relaxed);
  return n;
}

LaneHealth Forwarder::LaneHealthOf(const Lane& l) const {
  LaneHealth h;
  struct stat st {};
  if (::stat(l.spool.path().c_str(), &st) == 0) {
    h.overflow_disk_bytes = st.st_size;
    h.overflow_bytes = std::max<std::int64_t>(0, st.st_size - l.spool_head.load(std::memory_order_relaxed));
  }
  {
    std::shared_lock lock(l.last_push_mu);
    h.last_push_ok = l.last_push_ok;
    h.last_push_err = l.last_push_err;
    h.last_push_err_at = l.last_push_err_at;
  }
  auto v = [](const std::atomic<std::uint64_t>& a) { return static_cast<std::int64_t>(a.load()); };
  h.dropped = {
      {"spill_channel_full", v(l.spill_channel_full)},
      {"spill_closed_at_shutdown", v(l.spill_closed_n)},
      {"rejected_422", v(l.rejected_422)},
      {"rejected_partial_200", v(l.rejected_partial_200)},
      {"overflow_spool_lost", v(l.overflow_spool_lost)},
      {"buffer_expired_before_send", v(l.buffer_expired)},
  };
  for (const auto& [k, n] : h.dropped) h.dropped_total += n;
  h.enqueued = v(l.enqueued);
  h.pushed = v(l.pushed);
  h.push_errors = v(l.push_errors);
  h.overflowed = v(l.overflowed);
  h.in_flight = static_cast<std::int64_t>(l.in_flight.load());
  h.recovered = v(l.recovered);
  h.deduped = v(l.deduped);
  h.overflow_cap_trim_failures = v(l.cap_trim_failures);
  h.buffer_len = static_cast<std::int64_t>(LenApprox(l));
  return h;
}

HealthSnapshot Forwarder::Health() const {
  HealthSnapshot s;
  s.hot = LaneHealthOf(*hot_);
  s.bulk = LaneHealthOf(*bulk_);
  const LaneHealth& a = s.hot;
  const LaneHealth& b = s.bulk;
  s.enqueued = a.enqueued + b.enqueued;
  s.pushed = a.pushed + b.pushed;
  s.push_errors = a.push_errors + b.push_errors;
  s.overflowed = a.overflowed + b.overflowed;
  s.buffer_len = a.buffer_len + b.buffer_len;
  s.overflow_bytes = a.overflow_bytes + b.overflow_bytes;
  s.in_flight = a.in_flight + b.in_flight;
  s.recovered = a.recovered + b.recovered;
  s.deduped = a.deduped + b.deduped;
  s.dropped_total = a.dropped_total + b.dropped_total;
  s.dropped = a.dropped;
  for (const auto& [k, n] : b.dropped) s.dropped[k] += n;
  s.last_push_ok = b.last_push_ok > a.last_push_ok ? b.last_push_ok : a.last_push_ok;
  const LaneHealth& err = b.last_push_err_at > a.last_push_err_at ? b : a;
  s.last_push_err = err.last_push_err;
  s.last_push_err_at = err.last_push_err_at;
  LabelTables& t = ForwarderLabelTables();
  s.label_values_refused = t.ContentRefusedCounts();
  s.label_values_unadvertised = t.ContentWithheldCounts();
  s.label_values_cut_to_basename = t.BaseNameRefusedCounts();
  s.label_values_cut_to_basename_by_reason = t.NameRepairedCounts();
  s.confidence_band = bands_.Snapshot();
  return s;
}

std::vector<TovraEvent> Forwarder::RecentEvents(std::size_t n) const {
  std::vector<TovraEvent> out;
  auto take = [&](const Lane& lane, std::size_t want) {
    std::lock_guard lock(lane.mu);
    const std::size_t k = std::min(want, lane.buffer.size());
    for (std::size_t i = lane.buffer.size() - k; i < lane.buffer.size(); ++i) out.push_back(lane.buffer[i].event);
  };
  take(*hot_, n);
  if (out.size() < n) take(*bulk_, n - out.size());
  return out;
}

std::int64_t Forwarder::EnqueuedTotal() const {
  return static_cast<std::int64_t>(hot_->enqueued.load() + bulk_->enqueued.load());
}

}  // namespace tovra::cloud
