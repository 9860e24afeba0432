// The delivery-loss ledger: turns the endpoint-security extension's
// cumulative loss counters (per extension process, named by its boot id)
// into increases, books every increase in drop accounting, and keeps the
// high-water marks in a small state file so that a daemon restart does not
// book the same loss twice.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/eslistener/frames.h"

namespace tovra::eslistener {

inline constexpr std::string_view kDeliveryLossFile = "es-delivery-loss.json";
inline constexpr std::int64_t kDeliveryLossReadCap = 65536;
inline constexpr std::size_t kDeliveryLossMaxBoots = 8;
inline constexpr std::uint64_t kDeliveryLossJumpCap = 1099511627776ULL;  // 2^40

struct LossCounters {
  std::uint64_t ring_dropped = 0, spool_refused = 0, spool_failed = 0, spool_discarded_bytes = 0, oversize = 0;
  bool operator==(const LossCounters&) const = default;
};

struct BootLoss {
  LossCounters hwm;
  std::uint64_t seen = 0;
  bool operator==(const BootLoss&) const = default;
};

struct LossBooking {
  std::uint64_t ring = 0, spool_refused = 0, spool_failed = 0, oversize = 0;
  bool discarded = false;
  std::uint64_t discarded_bytes = 0;
  bool baseline = false, new_boot = false, undecodable = false, clamped = false;
};

// Declares the ledger's drop reasons (layer "es_extension").
void DeclareDeliveryLossReasons();

// The state file's form: {"boots":{"<boot id>":{"hwm":{...},"seen":n}}}.
Result<std::string> MarshalDeliveryLossFile(const std::map<std::string, BootLoss>& boots);

class DeliveryLossLedger {
 public:
  using WriteFn = std::function<Status(std::string_view path, std::string_view bytes)>;
  // write defaults to the atomic file writer with mode 0600.
  explicit DeliveryLossLedger(clock::Clock& clock, WriteFn write = nullptr);
  ~DeliveryLossLedger();

  // Sets the state path (empty: memory only), loads the file once and starts
  // the save loop once.
  void Configure(const std::string& path);
  // Stops the save loop and saves once more.
  void Shutdown();
  // Folds one heartbeat into the marks; the increases to book.
  LossBooking Fold(const ESHeartbeat& hb);
  // Fold, then book the increases and log what needs saying.
  LossBooking Book(const ESHeartbeat& hb);
  // Writes the dirty marks now (the save loop's step).
  void SaveNow();

  std::map<std::string, BootLoss> Boots();

 private:
  struct LoadResult {
    bool unreadable = false;
  };
  LoadResult LoadLocked();
  void WithBootLocked(const std::string& boot, BootLoss entry);
  void WantSaveLocked();
  void PersistLoop(std::stop_token stop);

  clock::Clock& clock_;
  WriteFn write_;
  std::mutex mu_;
  std::string state_path_;
  bool loaded_ = false;
  bool seen_ = false;
  std::map<std::string, BootLoss> boots_;
  std::uint64_t seq_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_warn_;
  bool dirty_ = false;
  bool save_failing_ = false;
  bool save_wanted_ = false;
  bool loop_running_ = false;
  std::condition_variable_any save_cv_;
  std::jthread persist_;
  std::mutex save_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_report_warn_;
};

}  // namespace tovra::eslistener
