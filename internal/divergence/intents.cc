#include "internal/divergence/intents.h"

#include <array>
#include <mutex>

#include "internal/divergence/ledger.h"
#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/json/document.h"

namespace tovra::divergence {
namespace {

constexpr std::array<std::string_view, 5> kPathKeys = {"path", "file_path", "file", "notebook_path", "filename"};

[[maybe_unused]] const drops::Reason& kDeclared = IntentEvictedReason();

}  // namespace

const drops::Reason& IntentEvictedReason() {
  static const drops::Reason r = drops::Loss("divergence_intents", "evicted_at_cap");
  return r;
}

IntentTracker::IntentTracker(clock::Clock* clock, AttritionLedger* ledger)
    : clock_(clock != nullptr ? clock : &clock::System()), ledger_(ledger != nullptr ? ledger : &Ledger()) {
  intents_.reserve(128);
}

bool IntentTracker::Live(const Order& o) const {
  auto it = intents_.find(o.id);
  return it != intents_.end() && it->second.seq == o.seq;
}

void IntentTracker::PopStaleFront() {
  while (!order_.empty() && !Live(order_.front())) order_.pop_front();
}

void IntentTracker::Record(DeclaredIntent intent) {
  ledger_->RecordDeclaredIntent();
  if (intent.ToolName == "Task") intent.ToolName = "Agent";
  std::uint64_t evicted = 0;
  {
    std::unique_lock lock(mu_);
    if (intents_.size() > kIntentPruneThreshold) {
      const auto now = clock_->Now().wall;
      for (PopStaleFront(); !order_.empty(); PopStaleFront()) {
        auto it = intents_.find(order_.front().id);
        if (now - it->second.intent.Timestamp <= kIntentRetention) break;
        intents_.erase(it);
        order_.pop_front();
      }
    }
    const std::uint64_t seq = ++next_seq_;
    std::string id = intent.ToolUseID;
    intents_.insert_or_assign(id, Held{std::move(intent), seq});
    order_.push_back(Order{std::move(id), seq});
    while (intents_.size() > kIntentCap) {
      PopStaleFront();
      intents_.erase(order_.front().id);
      order_.pop_front();
      ++evicted;
    }
    evicted_ += evicted;
    // Replaced declarations leave stale order entries; keep them bounded.
    if (order_.size() > 2 * kIntentCap) {
      std::deque<Order> live;
      for (Order& o : order_) {
        if (Live(o)) live.push_back(std::move(o));
      }
      order_ = std::move(live);
    }
  }
  if (evicted > 0) drops::RecordN(IntentEvictedReason(), "DECLARED_INTENT", evicted);
}

std::optional<DeclaredIntent> IntentTracker::Lookup(std::string_view tool_use_id) const {
  const auto now = clock_->Now().wall;
  std::shared_lock lock(mu_);
  auto it = intents_.find(std::string(tool_use_id));
  if (it == intents_.end() || now - it->second.intent.Timestamp >= kIntentRetention) return std::nullopt;
  return it->second.intent;
}

bool IntentTracker::AnyOf(const std::function<bool(const DeclaredIntent&)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, held] : intents_) {
    if (visit(held.intent)) return true;
  }
  return false;
}

std::size_t IntentTracker::Size() const {
  std::shared_lock lock(mu_);
  return intents_.size();
}

std::uint64_t IntentTracker::Evicted() const {
  std::shared_lock lock(mu_);
  return evicted_;
}

std::shared_ptr<IntentTracker> NewIntentTracker(clock::Clock* clock, AttritionLedger* ledger) {
  return std::make_shared<IntentTracker>(clock, ledger);
}

std::vector<std::string> ExtractDeclaredPaths(std::string_view tool_input) {
  std::vector<std::string> out;
  if (tool_input.empty()) return out;
  auto doc = json::Parse(tool_input, {});
  if (!doc || !doc->Root().IsObject()) return out;
  const json::Value root = doc->Root();
  for (std::string_view key : kPathKeys) {
    std::optional<json::Value> v = root.FindExact(key);
    if (!v) continue;
    if (v->IsString() || v->IsNull()) {
      if (!v->String().empty()) out.emplace_back(v->String());
      continue;
    }
    if (!v->IsArray()) continue;
    bool strings = true;
    for (const json::Value e : v->Elements()) strings = strings && (e.IsString() || e.IsNull());
    if (!strings) continue;
    for (const json::Value e : v->Elements()) {
      if (!e.String().empty()) out.emplace_back(e.String());
    }
  }
  return out;
}

std::string ExtractDeclaredCommand(std::string_view tool_input) {
  if (tool_input.empty()) return "";
  auto doc = json::Parse(tool_input, {});
  if (!doc || !doc->Root().IsObject()) return "";
  std::optional<json::Value> v = doc->Root().FindExact("command");
  if (!v || !v->IsString()) return "";
  return std::string(v->String());
}

}  // namespace tovra::divergence
