#include "internal/eslistener/delivery_loss.h"

#include <algorithm>
#include <vector>

#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/quote.h"

namespace tovra::eslistener {

namespace {

struct LossReasons {
  drops::Reason ring_full, spool_full, spool_failed, spool_unreadable, oversize, delivery_loss_unreadable,
      state_unsaved, state_unreadable;
};

const LossReasons& Reasons() {
  static const LossReasons r{
      .ring_full = drops::Loss("es_extension", "ring_full"),
      .spool_full = drops::Loss("es_extension", "spool_full"),
      .spool_failed = drops::Loss("es_extension", "spool_failed"),
      .spool_unreadable = drops::Loss("es_extension", "spool_unreadable"),
      .oversize = drops::Loss("es_extension", "oversize"),
      .delivery_loss_unreadable = drops::Analysis("es_extension", "delivery_loss_unreadable"),
      .state_unsaved = drops::Analysis("es_extension", "state_unsaved"),
      .state_unreadable = drops::Analysis("es_extension", "state_unreadable"),
  };
  return r;
}

constexpr std::chrono::seconds kWarnEvery{60};

void TrimToRecent(std::map<std::string, BootLoss>& boots) {
  if (boots.size() <= kDeliveryLossMaxBoots) return;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& [id, e] : boots) order.emplace_back(e.seen, id);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kDeliveryLossMaxBoots; i < order.size(); ++i) boots.erase(order[i].second);
}

json::Fields CounterFields(LossCounters* c) {
  json::Fields f("esLossCounters");
  f.Int("ring_dropped", &c->ring_dropped)
      .Int("spool_refused", &c->spool_refused)
      .Int("spool_failed", &c->spool_failed)
      .Int("spool_discarded_bytes", &c->spool_discarded_bytes)
      .Int("oversize", &c->oversize);
  return f;
}

Result<std::map<std::string, BootLoss>> DecodeFile(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  std::map<std::string, BootLoss> boots;
  json::Fields f("esDeliveryLossFile");
  f.Custom("boots", [&boots](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) return {};
    if (!v.IsObject()) return Fail(json::MismatchError(v, path, "map[string]esBootLoss"));
    for (const json::Member& m : v.Members()) {
      BootLoss b;
      json::Fields e("esBootLoss");
      e.Custom("hwm", [&b](const json::Value& hv, const std::string& p) { return CounterFields(&b.hwm).DecodeAt(hv, p); })
          .Int("seen", &b.seen);
      if (auto st = e.DecodeAt(m.value, path); !st) return st;
      boots[std::string(m.key)] = b;
    }
    return {};
  });
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  return boots;
}

}  // namespace

void DeclareDeliveryLossReasons() { (void)Reasons(); }

Result<std::string> MarshalDeliveryLossFile(const std::map<std::string, BootLoss>& boots) {
  json::Writer w;
  w.BeginObject();
  w.Key("boots");
  w.BeginObject();
  for (const auto& [id, b] : boots) {
    w.Key(id);
    w.BeginObject();
    w.Key("hwm");
    w.BeginObject();
    w.UintField("ring_dropped", b.hwm.ring_dropped);
    w.UintField("spool_refused", b.hwm.spool_refused);
    w.UintField("spool_failed", b.hwm.spool_failed);
    w.UintField("spool_discarded_bytes", b.hwm.spool_discarded_bytes);
    w.UintField("oversize", b.hwm.oversize);
    w.EndObject();
    w.UintField("seen", b.seen);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

DeliveryLossLedger::DeliveryLossLedger(clock::Clock& clock, WriteFn write) : clock_(clock), write_(std::move(write)) {
  (void)Reasons();
  if (!write_) {
    write_ = [](std::string_view path, std::string_view bytes) { return safewrite::WriteFileAtomicSync(path, bytes, 0600); };
  }
}

DeliveryLossLedger::~DeliveryLossLedger() {
  if (persist_.joinable()) {
    persist_.request_stop();
    persist_.join();
  }
}

void DeliveryLossLedger::Configure(const std::string& path) {
  LoadResult load;
  {
    std::lock_guard lock(mu_);
    state_path_ = path;
    load = LoadLocked();
    if (!path.empty() && !loop_running_) {
      loop_running_ = true;
      persist_ = std::jthread([this](std::stop_token st) { PersistLoop(std::move(st)); });
    }
  }
  if (load.unreadable) drops::Record(Reasons().state_unreadable, "");
}

DeliveryLossLedger::LoadResult DeliveryLossLedger::LoadLocked() {
  if (loaded_) return {};
  loaded_ = true;
  if (state_path_.empty()) return {};
  auto text = safeopen::ReadFileNoFollow(state_path_, kDeliveryLossReadCap);
  if (!text && IsNotExist(text.error())) return {};
  Result<std::map<std::string, BootLoss>> boots =
      text ? DecodeFile(*text) : Result<std::map<std::string, BootLoss>>(std::unexpected(text.error()));
  if (!boots) {
    log::Warn("es_extension: delivery-loss state {} unreadable ({}); the first report will be a baseline", state_path_,
              boots.error());
    return {true};
  }
  boots_ = std::move(*boots);
  for (const auto& [id, e] : boots_) seq_ = std::max(seq_, e.seen);
  TrimToRecent(boots_);
  seen_ = !boots_.empty();
  return {};
}

void DeliveryLossLedger::WithBootLocked(const std::string& boot, BootLoss entry) {
  std::map<std::string, BootLoss> next = boots_;
  next[boot] = entry;
  TrimToRecent(next);
  boots_ = std::move(next);
}

void DeliveryLossLedger::WantSaveLocked() {
  dirty_ = true;
  if (!loop_running_ || save_wanted_) return;
  save_wanted_ = true;
  save_cv_.notify_all();
}

LossBooking DeliveryLossLedger::Fold(const ESHeartbeat& hb) {
  LossBooking b;
  auto report = hb.ParseDeliveryLoss();
  if (!report) {
    b.undecodable = true;
    return b;
  }
  if (!*report) return b;
  const LossCounters cur{(*report)->ring_dropped, (*report)->spool_refused, (*report)->spool_failed,
                         (*report)->spool_discarded_bytes, hb.oversize_frames_dropped};
  std::lock_guard lock(mu_);
  ++seq_;
  if (!seen_) {
    WithBootLocked(hb.boot_id, BootLoss{cur, seq_});
    seen_ = true;
    WantSaveLocked();
    b.baseline = true;
    return b;
  }
  auto it = boots_.find(hb.boot_id);
  BootLoss entry = it == boots_.end() ? BootLoss{} : it->second;
  b.new_boot = it == boots_.end();
  bool changed = false;
  auto step = [&](std::uint64_t now, std::uint64_t& mark) -> std::uint64_t {
    if (now <= mark) return 0;
    std::uint64_t inc = now - mark;
    mark = now;
    changed = true;
    if (inc > kDeliveryLossJumpCap) {
      inc = kDeliveryLossJumpCap;
      b.clamped = true;
    }
    return inc;
  };
  b.ring = step(cur.ring_dropped, entry.hwm.ring_dropped);
  b.spool_refused = step(cur.spool_refused, entry.hwm.spool_refused);
  b.spool_failed = step(cur.spool_failed, entry.hwm.spool_failed);
  b.oversize = step(cur.oversize, entry.hwm.oversize);
  b.discarded_bytes = step(cur.spool_discarded_bytes, entry.hwm.spool_discarded_bytes);
  b.discarded = b.discarded_bytes != 0;
  entry.seen = seq_;
  WithBootLocked(hb.boot_id, entry);
  if (changed || b.new_boot || dirty_) WantSaveLocked();
  return b;
}

LossBooking DeliveryLossLedger::Book(const ESHeartbeat& hb) {
  const LossBooking b = Fold(hb);
  const LossReasons& r = Reasons();
  if (b.undecodable) {
    drops::Record(r.delivery_loss_unreadable, "");
    std::lock_guard lock(mu_);
    const auto now = clock_.Now().mono;
    if (!last_report_warn_ || now - *last_report_warn_ >= kWarnEvery) {
      last_report_warn_ = now;
      log::Warn(
          "es_extension: delivery_loss did not decode (boot_id {}); nothing booked for this beat (counted; logged at "
          "most once a minute)",
          textfmt::QuoteText(hb.boot_id));
    }
    return b;
  }
  if (b.new_boot) {
    log::Info("es_extension: first report from extension process {}; its counters since it started are booked in full",
              textfmt::QuoteText(hb.boot_id));
  }
  drops::RecordN(r.ring_full, "", b.ring);
  drops::RecordN(r.spool_full, "", b.spool_refused);
  drops::RecordN(r.spool_failed, "", b.spool_failed);
  drops::RecordN(r.oversize, "", b.oversize);
  if (b.discarded) {
    drops::Record(r.spool_unreadable, "");
    log::Warn(
        "es_extension: discarded {} unreadable spool bytes (boot_id {}); booked as one lost event, the real count is "
        "unknowable",
        b.discarded_bytes, textfmt::QuoteText(hb.boot_id));
  }
  if (b.clamped) {
    log::Warn("es_extension: a delivery_loss counter jumped by more than {} in one beat (boot_id {}); booked {}",
              kDeliveryLossJumpCap, textfmt::QuoteText(hb.boot_id), kDeliveryLossJumpCap);
  }
  return b;
}

void DeliveryLossLedger::SaveNow() {
  std::lock_guard save_lock(save_mu_);
  std::map<std::string, BootLoss> copy;
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (state_path_.empty() || !dirty_) return;
    copy = boots_;
    dirty_ = false;
    path = state_path_;
  }
  Status st;
  auto text = MarshalDeliveryLossFile(copy);
  st = text ? write_(path, *text) : Status(std::unexpected(text.error()));
  bool first_failure = false;
  {
    std::lock_guard lock(mu_);
    if (state_path_ != path) return;
    if (st) {
      if (save_failing_) {
        save_failing_ = false;
        log::Info("es_extension: delivery-loss state saved to {} again", path);
      }
      return;
    }
    dirty_ = true;
    if (!save_failing_) {
      save_failing_ = true;
      last_warn_.reset();
      first_failure = true;
    }
    const auto now = clock_.Now().mono;
    if (!last_warn_ || now - *last_warn_ >= kWarnEvery) {
      last_warn_ = now;
      log::Warn(
          "es_extension: delivery-loss state not saved to {} ({}); its increases are booked, so a restart before a "
          "save succeeds books them again",
          path, st.error());
    }
  }
  if (first_failure) drops::Record(Reasons().state_unsaved, "");
}

void DeliveryLossLedger::PersistLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      save_cv_.wait(lock, stop, [&] { return save_wanted_; });
      if (stop.stop_requested()) return;
      save_wanted_ = false;
    }
    SaveNow();
  }
}

void DeliveryLossLedger::Shutdown() {
  bool was_running;
  {
    std::lock_guard lock(mu_);
    was_running = loop_running_;
    loop_running_ = false;
  }
  if (!was_running) return;
  persist_.request_stop();
  if (persist_.joinable()) persist_.join();
  SaveNow();
}

std::map<std::string, BootLoss> DeliveryLossLedger::Boots() {
  std::lock_guard lock(mu_);
  return boots_;
}

}  // namespace tovra::eslistener
