// The label-key handshake: which negotiated label keys the ingest build
// answering this daemon has advertised (accepted_label_keys of its event
// answers). With log_bodies false, a negotiated key that ingest has not
// advertised, or re-listed less than 10 minutes ago, is withheld from a push.
// Held for the process only. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloud/event.h"

namespace tovra::cloud {

inline constexpr std::chrono::minutes kLabelRelistDelay{10};

class LabelKeyHandshake {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;
  explicit LabelKeyHandshake(NowFunc now = nullptr) : now_(std::move(now)) {}

  // One ingest answer's raw accepted_label_keys (empty when absent). A value
  // that is not a list of texts is ignored, with one warning per process.
  void Learn(std::string_view raw);
  // Whether the key may be sent now.
  bool Accepts(std::string_view key) const;

 private:
  std::chrono::system_clock::time_point Now() const;

  NowFunc now_;
  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> accepted_;
  bool learned_ = false;
  std::map<std::string, bool, std::less<>> seen_absent_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> listed_since_;
};

using WithheldCounts = std::map<std::string, std::int64_t>;

struct WithheldBatch {
  std::vector<TovraEvent> events;  // the batch to send
  WithheldCounts counts;           // empty when nothing was withheld
};

// The batch with each negotiated label that `accepts` refuses replaced by the
// marker. The caller's batch is not changed.
WithheldBatch WithholdUnadvertised(const std::vector<TovraEvent>& batch,
                                   const std::function<bool(std::string_view)>& accepts);
// Books what a successful push withheld: counted per key, warned once per key.
void BookWithheld(const WithheldCounts& counts);
// The unadvertised counts per negotiated key, for the forwarder's health.
std::map<std::string, std::int64_t> UnadvertisedCounts();

}  // namespace tovra::cloud
