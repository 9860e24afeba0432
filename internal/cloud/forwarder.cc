#include "internal/cloud/forwarder.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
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
  std::uint64_t spill_closed_unlogged = 0;  // lost since the last line, not logged

  std::mutex file_mu;  // the spool
  Spool spool;
  std::map<std::uint64_t, std::size_t> unsettled;  // spool read -> events not yet settled

  // The next batch, cut and encoded by a helper during a push (under
  // prep_mu); prepared_n counts its events while they are out of the buffer.
  std::mutex prep_mu;
  std::condition_variable prep_cv;
  bool prep_busy = false;
  std::optional<Cut> prepared;
  std::size_t prepared_n = 0;  // under mu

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

// A few helper threads for the flush loops' per-event work: encoding the
// events of a large batch side by side, and releasing a sent batch. The
// loops wait only for their own encoding.
class Forwarder::Helpers {
 public:
  explicit Helpers(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this](std::stop_token st) { Run(st); });
  }
  ~Helpers() {
    {
      // Under the lock, so no helper misses the stop between its look and its wait.
      std::lock_guard lock(mu_);
      for (auto& t : threads_) t.request_stop();
    }
    cv_.notify_all();
    threads_.clear();  // joins, after every posted job ran
  }
  void Post(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // fn(i) for every i in [0, n), on the helpers and the caller. The caller
  // waits only for the parts a helper took up, never for a posted part no
  // helper started, so a helper may call it too (a prepared batch is encoded
  // on a helper while the others are busy).
  void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    constexpr std::size_t kStep = 16;
    struct Shared {
      std::atomic<std::size_t> next{0};
      std::atomic<std::size_t> done{0};
      std::size_t n = 0;
      const std::function<void(std::size_t)>* fn = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    shared->n = n;
    shared->fn = &fn;
    // fn is only reached for a claimed index; every index is claimed and
    // done before the caller returns.
    auto work = [](Shared& sh) {
      for (std::size_t i; (i = sh.next.fetch_add(kStep)) < sh.n;) {
        const std::size_t end = std::min(sh.n, i + kStep);
        for (std::size_t j = i; j < end; ++j) (*sh.fn)(j);
        if (sh.done.fetch_add(end - i) + (end - i) == sh.n) sh.done.notify_all();
      }
    };
    const std::size_t parts = std::min((n + kStep - 1) / kStep, threads_.size() + 1);
    for (std::size_t p = 1; p < parts; ++p) Post([shared, work] { work(*shared); });
    work(*shared);
    for (std::size_t d; (d = shared->done.load()) < n;) shared->done.wait(d);
  }

 private:
  void Run(std::stop_token st) {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty() || st.stop_requested(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::jthread> threads_;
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
  ReapplyInPlace(e);
  return e;
}

void Forwarder::ReapplyInPlace(TovraEvent& e) const {
  // Most events carry no basename label to repair: skip the copy.
  bool repair = false;
  if (!e.labels.empty()) {
    for (const char* key : {"child_process", "process_name"}) {
      auto it = e.labels.find(key);
      repair |= it != e.labels.end() && !IsLabelBasename(it->second);
    }
  }
  if (repair) e = BoundBasenameLabels(e);
  if (redact_) e = RedactEventContent(e);
}

void Forwarder::Start() {
  started_ = true;
  helpers_ = std::make_unique<Helpers>(kHelperThreads);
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
    helpers_.reset();  // after every loop that could post to it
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
  ReapplyInPlace(event);
  if (opt_.observe) opt_.observe(event);
  const bool hot = IsHotEvent(event);
  bands_.Add(event, hot);
  EnqueueTo(hot ? *hot_ : *bulk_, Item{std::make_unique<TovraEvent>(std::move(event)), 0});
}

void Forwarder::EnqueueTo(Lane& lane, Item item) {
  lane.enqueued.fetch_add(1, std::memory_order_relaxed);
  bool wake = false;
  std::uint64_t lost_ticket = 0;
  {
    std::lock_guard lock(lane.mu);
    if (lane.drained) {
      lost_ticket = SpillOrCountLocked(lane, std::move(item));
    } else {
      const bool was_empty = lane.buffer.empty();
      if (lane.buffer.size() >= lane.cfg.buffer_cap) {
        if (lane.recovered_at_front > 0) --lane.recovered_at_front;
        Item oldest = std::move(lane.buffer.front());
        lane.buffer.pop_front();
        lost_ticket = SpillOrCountLocked(lane, std::move(oldest));
      }
      lane.buffer.push_back(std::move(item));
      if (was_empty && !lane.wake) {
        const std::int64_t last = lane.last_flush.load();
        const std::int64_t now = clock_->Now().mono.time_since_epoch().count() + 1;
        if (last == 0 || now - last >= std::chrono::nanoseconds(1s).count()) {
          lane.wake = true;
          wake = true;
        }
      }
    }
  }
  // A lost event that was read back from the spool is settled once the
  // buffer's lock is released: the flush loop takes the spool's lock first
  // and the buffer's inside it.
  if (lost_ticket != 0) Settle(lane, std::span<const std::uint64_t>(&lost_ticket, 1));
  if (wake) lane.wake_cv.notify_one();
}

std::uint64_t Forwarder::SpillOrCountLocked(Lane& lane, Item item) {
  const DropReasonTable& r = DropReasons();
  std::unique_lock lock(lane.spill_mu);
  if (lane.spill_closed) {
    const std::uint64_t n = lane.spill_closed_n.fetch_add(1) + 1;
    drops::Record(r.spill_closed_at_shutdown, item.event->action_type);
    const auto now = std::chrono::steady_clock::now();
    if (lane.spill_closed_log == std::chrono::steady_clock::time_point{} || now - lane.spill_closed_log >= 10s) {
      lane.spill_closed_log = now;
      log::Warn("forwarder[{}]: a {} event is lost: it arrived after this lane's spool closed at shutdown ({}); {} lost "
                "on this lane since, {} of them not logged since the last line",
                lane.name, item.event->action_type, "spill_closed_at_shutdown", n,
                std::exchange(lane.spill_closed_unlogged, 0));
    } else {
      ++lane.spill_closed_unlogged;
    }
    return item.ticket;
  }
  if (lane.spill.size() >= lane.spill_cap) {
    lane.spill_channel_full.fetch_add(1);
    drops::Record(r.spill_channel_full, item.event->action_type);
    return item.ticket;
  }
  lane.overflowed.fetch_add(1);
  lane.spill.push_back(std::move(item));
  lock.unlock();
  lane.spill_cv.notify_one();
  return 0;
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

void Forwarder::AppendOverflow(Lane& lane, std::vector<Item> items) { AppendOverflow(lane, ToBatch(std::move(items))); }

void Forwarder::AppendOverflow(Lane& lane, const Batch& b) {
  if (b.events.empty()) return;
  {
    std::lock_guard lock(lane.file_mu);
    const std::size_t lost = lane.spool.Append(Views(b.events));
    if (lost > 0) {
      lane.overflowed.fetch_sub(std::min<std::uint64_t>(lost, lane.overflowed.load()));
      lane.overflow_spool_lost.fetch_add(lost);
    }
    NoteSpool(lane);
  }
  // Written again (or booked lost): whatever spool read they came from is
  // settled for them.
  Settle(lane, b.tickets);
}

std::vector<const TovraEvent*> Forwarder::Views(const std::vector<std::unique_ptr<TovraEvent>>& events) {
  std::vector<const TovraEvent*> v;
  v.reserve(events.size());
  for (const auto& e : events) v.push_back(e.get());
  return v;
}

Forwarder::Batch Forwarder::ToBatch(std::vector<Item> items) {
  Batch b;
  b.events.reserve(items.size());
  b.tickets.reserve(items.size());
  for (Item& it : items) {
    b.events.push_back(std::move(it.event));
    b.tickets.push_back(it.ticket);
  }
  return b;
}

void Forwarder::Settle(Lane& lane, std::span<const std::uint64_t> tickets) {
  // Most events never came from a spool: nothing to settle, no file lock.
  if (std::all_of(tickets.begin(), tickets.end(), [](std::uint64_t t) { return t == 0; })) return;
  std::lock_guard lock(lane.file_mu);
  for (std::uint64_t t : tickets) {
    if (t == 0) continue;
    auto u = lane.unsettled.find(t);
    if (u == lane.unsettled.end()) continue;
    if (--u->second == 0) {
      lane.unsettled.erase(u);
      lane.spool.Settle(t);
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
  for (auto& e : read.events) front.push_back(Item{std::make_unique<TovraEvent>(std::move(e)), read.ticket});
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
  // A batch prepared for a flush that will not come goes first: it was the
  // front of the buffer.
  std::vector<Item> rest;
  if (std::optional<Cut> c = TakePrepared(lane)) {
    for (std::size_t i = 0; i < c->b.events.size(); ++i) {
      rest.push_back(Item{std::move(c->b.events[i]), c->b.tickets[i]});
    }
    lane.in_flight = 0;
  }
  {
    std::lock_guard lock(lane.mu);
    for (Item& it : lane.buffer) rest.push_back(std::move(it));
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
  // The batch the helpers prepared while the last one was pushed, or one
  // cut now. Either way it is taken from the front under the lock and
  // encoded outside it, so Enqueue never waits for the encoder.
  std::optional<Cut> taken = TakePrepared(lane);
  if (!taken) {
    taken = CutBatch(lane, /*prepare=*/false);
    if (!taken) return;
  }
  // The next batch is prepared while this one is judged and pushed.
  if (!local_only_ && client_ != nullptr) SchedulePrepare(lane);
  Batch& b = taken->b;
  std::vector<std::string>& encoded = taken->encoded;
  const std::vector<char>& encodable = taken->encodable;
  std::size_t from_spool = taken->from_spool;
  struct InFlightReset {
    Lane& l;
    ~InFlightReset() { l.in_flight = 0; }
  } reset{lane};
  // A sent batch is released on a helper, off this loop.
  struct Release {
    Forwarder& f;
    Batch& b;
    std::vector<std::string>& enc;
    ~Release() {
      if (f.helpers_ && b.events.size() >= kParallelMin) {
        f.helpers_->Post([events = std::move(b.events), text = std::move(enc)] {});
      }
    }
  } release{*this, b, encoded};
  // What the 8 MiB cut leaves goes back to the front.
  std::size_t total = 0;
  std::size_t cut = b.events.size();
  for (std::size_t i = 0; i < b.events.size(); ++i) {
    const std::size_t cost = encodable[i] ? encoded[i].size() + 1 : kUnencodableEventBytes;
    if (i > 0 && total + cost > kBatchMaxBytes) {
      cut = i;
      break;
    }
    total += cost;
  }
  if (cut < b.events.size()) {
    encoded.resize(cut);
    std::lock_guard lock(lane.mu);
    for (std::size_t j = b.events.size(); j-- > cut;) {
      lane.buffer.push_front(Item{std::move(b.events[j]), b.tickets[j]});
    }
    if (from_spool > cut) {
      lane.recovered_at_front += from_spool - cut;
      from_spool = cut;
    }
    b.events.resize(cut);
    b.tickets.resize(cut);
    lane.in_flight = cut;
  }

  // Expiry at the cut, by ingest's clock, and duplicates of the batch.
  const DropReasonTable& r = DropReasons();
  std::optional<std::chrono::system_clock::time_point> ingest_now;
  if (client_ != nullptr) {
    if (auto reading = client_->GetIngestClock().Latest()) {
      const clock::Time now = clock_->Now();
      auto est = IngestNowAt(*reading, now.wall, clock::Since(*clock_, reading->received));
      if (!est.err) ingest_now = est.estimate.now;
    }
  }
  std::vector<bool> keep(b.events.size(), true);
  std::vector<std::uint64_t> lost;
  std::size_t expired_spool = 0, expired_buffer = 0;
  // Duplicates by sorting the keys (no allocation per event): the first of
  // each key in batch order stays.
  struct Key {
    bool composite;  // no event id: action type, agent and time
    std::string_view text;
    std::size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(b.events.size());
  std::vector<std::string> composite;
  composite.reserve(b.events.size());
  for (std::size_t i = 0; i < b.events.size(); ++i) {
    const TovraEvent& e = *b.events[i];
    if (ingest_now && Expired(e, *ingest_now)) {
      if (i < from_spool) {
        drops::Record(r.spool_expired_before_send, e.action_type);
        lane.recovered.fetch_sub(1);
        ++expired_spool;
      } else {
        drops::Record(r.buffer_expired_before_send, e.action_type);
        lane.buffer_expired.fetch_add(1);
        ++expired_buffer;
      }
      keep[i] = false;
      lost.push_back(b.tickets[i]);
    } else if (!e.event_id.empty()) {
      keys.push_back(Key{false, e.event_id, i});
    } else {
      composite.push_back(DedupKey(e));
      keys.push_back(Key{true, composite.back(), i});
    }
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.composite, a.text, a.at) < std::tie(b.composite, b.text, b.at);
  });
  std::uint64_t dups = 0;
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (keys[k].composite != keys[k - 1].composite || keys[k].text != keys[k - 1].text) continue;
    ++dups;
    keep[keys[k].at] = false;
    lost.push_back(b.tickets[keys[k].at]);
  }
  if (expired_spool + expired_buffer > 0) {
    log::Warn("forwarder[{}]: expired {} events at the cut ({} recovered from the spool, {} from the buffer) older "
              "than 167h44m29s by ingest's clock (ingest refuses events older than 168h0m0s); counted as "
              "*/expired_before_send, never sent",
              lane.name, expired_spool + expired_buffer, expired_spool, expired_buffer);
  }
  lane.deduped.fetch_add(dups);
  Settle(lane, lost);
  if (!lost.empty()) Keep(b, encoded, keep);
  if (offline_ && offline_->Len() > 0) {
    // The ring's events go first, encoded again after the policy applied
    // again; duplicates of batch events among them are removed like any.
    b = PrependOffline(lane, std::move(b));
    std::vector<bool> k(b.events.size(), true);
    std::unordered_set<std::string> keys;
    const std::string machine = client_ != nullptr ? client_->MachineID() : std::string();
    encoded.clear();
    for (std::size_t i = 0; i < b.events.size(); ++i) {
      TovraEvent& e = *b.events[i];
      if (!keys.insert(DedupKey(e)).second) {
        lane.deduped.fetch_add(1);
        Settle(lane, std::span<const std::uint64_t>(&b.tickets[i], 1));
        k[i] = false;
      }
      if (e.machine_id.empty()) e.machine_id = machine;
      encoded.push_back(EncodeTovraEvent(e).value_or(std::string()));
    }
    Keep(b, encoded, k);
  }
  lane.in_flight = b.events.size();
  if (b.events.empty()) return;
  if (local_only_ || client_ == nullptr) {
    lane.pushed.fetch_add(b.events.size());
    Settle(lane, b.tickets);
    return;
  }
  // Events the encoder refused are booked and left out; they never fail the batch.
  if (std::any_of(encoded.begin(), encoded.end(), [](const std::string& t) { return t.empty(); })) {
    std::vector<bool> k(b.events.size(), true);
    std::vector<std::uint64_t> refused;
    for (std::size_t i = 0; i < b.events.size(); ++i) {
      if (!encoded[i].empty()) continue;
      AdmitEvent(*b.events[i]);
      refused.push_back(b.tickets[i]);
      k[i] = false;
    }
    Settle(lane, refused);
    Keep(b, encoded, k);
    if (b.events.empty()) return;
  }
  log::Info("forwarder[{}]: flushing {} events to cloud", lane.name, b.events.size());

  auto keep_for_later = [&](Batch later) {
    lane.overflowed.fetch_add(later.events.size());
    SaveForLater(lane, std::move(later));
  };
  // The events at the given positions, and the others settled.
  auto split = [&](const std::function<bool(std::size_t)>& retry) {
    Batch later;
    std::vector<std::uint64_t> done;
    for (std::size_t i = 0; i < b.events.size(); ++i) {
      if (retry(i)) {
        later.events.push_back(std::move(b.events[i]));
        later.tickets.push_back(b.tickets[i]);
      } else {
        done.push_back(b.tickets[i]);
      }
    }
    Settle(lane, done);
    return later;
  };
  std::chrono::nanoseconds base = 1s;
  for (int attempt = 0; attempt < kPushAttempts; ++attempt) {
    WithheldCounts withheld;
    std::vector<std::string> send_enc;
    const std::vector<std::string>* sending = &encoded;
    std::vector<TovraEvent> send_events;
    std::vector<const TovraEvent*> sending_events = Views(b.events);
    if (withhold_) {
      std::vector<TovraEvent> copy;
      copy.reserve(b.events.size());
      for (const auto& e : b.events) copy.push_back(*e);
      WithheldBatch w = WithholdUnadvertised(copy, [this](std::string_view k) { return client_->AcceptsLabelKey(k); });
      if (!w.counts.empty()) {
        withheld = std::move(w.counts);
        send_events = std::move(w.events);
        for (const TovraEvent& e : send_events) send_enc.push_back(EncodeTovraEvent(e).value_or("null"));
        sending = &send_enc;
        for (std::size_t i = 0; i < send_events.size(); ++i) sending_events[i] = &send_events[i];
      }
    }
    if (Stopping() && lane.stop_attempt_used.load()) {
      keep_for_later(std::move(b));
      return;
    }
    auto res = client_->PushEncoded(std::span<const TovraEvent* const>(sending_events), *sending);
    NotePush(lane, res ? nullptr : &res.error());
    if (res) {
      BookWithheld(withheld);
      lane.pushed.fetch_add(static_cast<std::uint64_t>(res->accepted));
      if (res->rejected <= 0) {
        log::Info("forwarder[{}]: pushed {} events successfully", lane.name, b.events.size());
        Settle(lane, b.tickets);
        NoteDelivery();
        return;
      }
      Batch retry = split([&](std::size_t i) {
        return res->retryable && res->retryable->contains(static_cast<std::int64_t>(i));
      });
      const std::int64_t dropped = res->rejected - static_cast<std::int64_t>(retry.events.size());
      if (dropped > 0) lane.rejected_partial_200.fetch_add(static_cast<std::uint64_t>(dropped));
      log::Info("forwarder[{}]: pushed {} events, ingest rejected {} of the batch (dropped {} permanently, spooled {} "
                "future-skewed for retry)",
                lane.name, res->accepted, res->rejected, std::max<std::int64_t>(dropped, 0), retry.events.size());
      if (!retry.events.empty()) keep_for_later(std::move(retry));
      NoteDelivery();
      return;
    }
    if (Stopping() && res.error().Text().find("events request failed") != std::string::npos) {
      lane.stop_attempt_used = true;
    }
    lane.push_errors.fetch_add(1);
    if (const auto* perm = As<PermanentRejectionError>(res.error())) {
      const std::size_t n = b.events.size();
      std::vector<std::string> reasons(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto it = perm->reasons.find(static_cast<std::int64_t>(i));
        reasons[i] = it == perm->reasons.end() ? "rejected_by_ingest_422" : it->second;
      }
      std::size_t dropped = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (reasons[i].find(kFutureSkewReason) != std::string::npos) continue;
        drops::Record(r.ingest_rejected_422.Named(reasons[i]), b.events[i]->action_type);
        ++dropped;
      }
      Batch retry = split([&](std::size_t i) { return reasons[i].find(kFutureSkewReason) != std::string::npos; });
      log::Error("forwarder[{}]: ingest rejected all {} events (422): dropped {} permanently, spooled {} "
                 "future-skewed for retry",
                 lane.name, n, dropped, retry.events.size());
      lane.rejected_422.fetch_add(dropped);
      if (!retry.events.empty()) keep_for_later(std::move(retry));
      return;
    }
    if (attempt == kPushAttempts - 1) {
      log::Error("forwarder[{}]: overflow {} events to disk after {} retries: {}", lane.name, b.events.size(),
                 kPushAttempts - 1, res.error().Text());
      keep_for_later(std::move(b));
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
      keep_for_later(std::move(b));
      return;
    }
  }
}

std::optional<Forwarder::Cut> Forwarder::CutBatch(Lane& lane, bool prepare) {
  Cut c;
  {
    std::lock_guard lock(lane.mu);
    if (lane.buffer.empty()) return std::nullopt;
    const std::size_t n = std::min(lane.cfg.batch_size, lane.buffer.size());
    c.b.events.reserve(n);
    c.b.tickets.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      c.b.events.push_back(std::move(lane.buffer.front().event));
      c.b.tickets.push_back(lane.buffer.front().ticket);
      lane.buffer.pop_front();
    }
    c.from_spool = std::min(lane.recovered_at_front, n);
    lane.recovered_at_front -= c.from_spool;
    if (prepare) {
      lane.prepared_n += n;
    } else {
      lane.in_flight = n;
    }
  }
  const std::string machine = client_ != nullptr ? client_->MachineID() : std::string();
  c.encoded.resize(c.b.events.size());
  c.encodable.assign(c.b.events.size(), 0);
  auto encode = [&](std::size_t i) {
    TovraEvent& e = *c.b.events[i];
    if (e.machine_id.empty()) e.machine_id = machine;
    auto text = EncodeTovraEvent(e);
    if (text) {
      c.encoded[i] = std::move(*text);
      c.encodable[i] = 1;
    }
  };
  if (helpers_ && c.b.events.size() >= kParallelMin) {
    helpers_->ParallelFor(c.b.events.size(), encode);
  } else {
    for (std::size_t i = 0; i < c.b.events.size(); ++i) encode(i);
  }
  return c;
}

void Forwarder::SchedulePrepare(Lane& lane) {
  if (!helpers_ || Stopping() || LenApprox(lane) < kParallelMin) return;
  {
    std::lock_guard lock(lane.prep_mu);
    if (lane.prep_busy || lane.prepared) return;
    lane.prep_busy = true;
  }
  helpers_->Post([this, &lane] {
    std::optional<Cut> c = CutBatch(lane, /*prepare=*/true);
    {
      std::lock_guard lock(lane.prep_mu);
      lane.prepared = std::move(c);
      lane.prep_busy = false;
    }
    lane.prep_cv.notify_all();
  });
}

std::optional<Forwarder::Cut> Forwarder::TakePrepared(Lane& lane) {
  std::optional<Cut> c;
  {
    std::unique_lock lock(lane.prep_mu);
    lane.prep_cv.wait(lock, [&] { return !lane.prep_busy; });
    c = std::exchange(lane.prepared, std::nullopt);
  }
  if (c) {
    std::lock_guard lock(lane.mu);
    lane.in_flight = c->b.events.size();
    lane.prepared_n -= c->b.events.size();
  }
  return c;
}

void Forwarder::Keep(Batch& b, std::vector<std::string>& encoded, const std::vector<bool>& keep) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < b.events.size(); ++i) {
    if (!keep[i]) continue;
    if (w != i) {
      b.events[w] = std::move(b.events[i]);
      b.tickets[w] = b.tickets[i];
      encoded[w] = std::move(encoded[i]);
    }
    ++w;
  }
  b.events.resize(w);
  b.tickets.resize(w);
  encoded.resize(w);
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
    n += lane->buffer.size() + lane->in_flight.load() + lane->prepared_n;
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

void Forwarder::SaveForLater(Lane& lane, Batch b) {
  if (!offline_) {
    AppendOverflow(lane, b);
    return;
  }
  const DropReasonTable& r = DropReasons();
  std::size_t pushed = 0;
  for (const auto& e : b.events) {
    auto text = EncodeTovraEvent(*e);
    if (!text) {
      log::Warn("failed to marshal event for offline buffer: {}", text.error());
      drops::Record(r.offline_marshal_failed, e->action_type);
      continue;
    }
    ++pushed;
    if (offline_->Push(std::move(*text))) {
      log::Warn("offline buffer full, evicted oldest event");
      drops::Record(r.offline_ring_evicted, e->action_type);
    }
  }
  log::Warn("saved {} events to offline buffer after {} retries", pushed, kPushAttempts - 1);
  // Held in the ring (or booked lost): the spool read they came from is
  // settled for them.
  Settle(lane, b.tickets);
}

Forwarder::Batch Forwarder::PrependOffline(Lane& lane, Batch batch) {
  std::vector<std::string> held = offline_->Drain();
  if (held.empty()) return batch;
  const DropReasonTable& r = DropReasons();
  const HealthTime now = clock_->Now().wall;
  Batch out;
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
    out.events.push_back(std::make_unique<TovraEvent>(Reapply(std::move(*e))));
    out.tickets.push_back(0);
  }
  if (expired > 0) {
    log::Warn("expired {} offline events older than ingest's {} acceptance window", expired, "168h0m0s");
  }
  lane.recovered.fetch_add(out.events.size());
  log::Info("recovered {} events from offline buffer", out.events.size());
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    out.events.push_back(std::move(batch.events[i]));
    out.tickets.push_back(batch.tickets[i]);
  }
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
    for (std::size_t i = lane.buffer.size() - k; i < lane.buffer.size(); ++i) out.push_back(*lane.buffer[i].event);
  };
  take(*hot_, n);
  if (out.size() < n) take(*bulk_, n - out.size());
  return out;
}

std::int64_t Forwarder::EnqueuedTotal() const {
  return static_cast<std::int64_t>(hot_->enqueued.load() + bulk_->enqueued.load());
}

}  // namespace tovra::cloud
