// The estimate of ingest's clock: the newest "Date" of ingest's answers with
// the local time it arrived. The forwarder judges event age by it, and pauses
// expiry when no recent reading exists or the host's clock disagrees with
// ingest's by more than the budget. Safe from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/outbound/header.h"

namespace tovra::cloud {

inline constexpr std::chrono::seconds kIngestReadingFresh{600};
inline constexpr std::chrono::seconds kIngestSkewBudget{120};
inline constexpr std::chrono::seconds kIngestExpiryAge{603'869};

inline constexpr Sentinel kErrIngestReadingStale{"the newest reading of ingest's clock is not recent"};

// An HTTP date in the three forms of RFC 9110, tried in order: IMF-fixdate,
// the obsolete RFC 850 form, asctime.
Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// The answer's "Date" header: "no Date header on server response" when it
// is empty or absent, "unparseable Date header %q: %w" when no form reads it.
Result<std::chrono::system_clock::time_point> ResponseDate(const outbound::Header& header);

struct IngestClockReading {
  std::chrono::system_clock::time_point date;  // ingest's time, as stated
  clock::Time received;                        // local arrival, with its monotonic reading
};

struct IngestEstimate {
  std::chrono::system_clock::time_point now;  // ingest's estimated now
  std::chrono::nanoseconds skew{0};           // host minus ingest
};

// Ingest's now from a reading, given the host's now and the time elapsed
// since the reading arrived. A stale reading fails (kErrIngestReadingStale,
// zero estimate); a skew beyond the budget gives the estimate with an error.
struct IngestNowResult {
  IngestEstimate estimate;
  std::optional<Error> err;
};
IngestNowResult IngestNowAt(const IngestClockReading& reading, std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds elapsed);

class IngestClock {
 public:
  // An answer arrived: keeps its date unless an answer that arrived later
  // is already held. An answer without a usable date changes nothing.
  void Observe(const outbound::Header& header, const clock::Time& arrival);
  std::optional<IngestClockReading> Latest() const;

 private:
  mutable std::mutex mu_;
  std::optional<IngestClockReading> reading_;
};

}  // namespace tovra::cloud
