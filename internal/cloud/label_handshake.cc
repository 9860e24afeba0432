#include "internal/cloud/label_handshake.h"

#include <atomic>
#include <mutex>

#include "internal/cloud/client.h"
#include "internal/cloud/label_classes.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::cloud {
namespace {

std::atomic<bool> malformed_warned{false};

}  // namespace

std::chrono::system_clock::time_point LabelKeyHandshake::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

void LabelKeyHandshake::Learn(std::string_view raw) {
  auto names = AdvertisedNames(raw);
  if (!names) {
    if (!malformed_warned.exchange(true)) {
      log::Warn(
          "ingest: accepted_label_keys is not a list of strings ({}): ignoring this advertisement, the previously "
          "learned set stands (first occurrence this process): {}",
          textfmt::QuoteText(raw.substr(0, 200)), names.error().Text());
    }
    return;
  }
  const auto now = Now();
  std::unique_lock lock(mu_);
  learned_ = true;
  for (std::string_view key : kContentRuleKeys) {
    const std::string k(key);
    if (!names->contains(k)) {
      seen_absent_[k] = true;
      listed_since_.erase(k);
    } else if (seen_absent_[k] && !listed_since_.contains(k)) {
      listed_since_[k] = now;
    }
  }
  accepted_ = std::set<std::string, std::less<>>(names->begin(), names->end());
}

bool LabelKeyHandshake::Accepts(std::string_view key) const {
  const auto now = Now();
  std::shared_lock lock(mu_);
  if (!accepted_.contains(key)) return false;
  auto absent = seen_absent_.find(key);
  if (absent == seen_absent_.end() || !absent->second) return true;
  auto since = listed_since_.find(key);
  return since != listed_since_.end() && now - since->second >= kLabelRelistDelay;
}

WithheldBatch WithholdUnadvertised(const std::vector<TovraEvent>& batch,
                                   const std::function<bool(std::string_view)>& accepts) {
  WithheldBatch out;
  bool changed = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const TovraEvent& e = batch[i];
    for (std::string_view key : kContentRuleKeys) {
      auto it = e.labels.find(std::string(key));
      if (it == e.labels.end() || it->second.empty() || it->second == kRedactionMarker) continue;
      if (accepts(key)) continue;
      if (!changed) {
        out.events = batch;
        changed = true;
      }
      out.events[i].labels[std::string(key)] = std::string(kRedactionMarker);
      ++out.counts[std::string(key)];
    }
  }
  if (!changed) out.events = batch;
  return out;
}

void BookWithheld(const WithheldCounts& counts) {
  LabelTables& tables = ForwarderLabelTables();
  for (const auto& [key, n] : counts) {
    RefusedLabelCounter* c = tables.ContentWithheld(key);
    if (c == nullptr) continue;
    c->n.fetch_add(n, std::memory_order_relaxed);
    if (!c->TakeWarning()) continue;
    log::Warn(
        "log_bodies=false: label {} was withheld from the cloud: the ingest build answering this daemon has not "
        "advertised it in accepted_label_keys (a fresh daemon's first push, a platform that predates the handshake, "
        "or one rolled back within 10m0s); counted in /health forwarder.label_values_unadvertised (first occurrence "
        "this process)",
        textfmt::QuoteText(key));
  }
}

std::map<std::string, std::int64_t> UnadvertisedCounts() { return ForwarderLabelTables().ContentWithheldCounts(); }

}  // namespace tovra::cloud
