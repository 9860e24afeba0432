// What an event push to ingest (POST /v1/ingest) gives the forwarder: how many
// events were taken, which were refused for good (booked as drops here) and
// which may be sent again, or why the batch as a whole was refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/cloud/event.h"
#include "internal/errors/error.h"

namespace tovra::cloud {

inline constexpr std::size_t kIngestAnswerCap = std::size_t{1} << 20;
inline constexpr std::size_t kIngestErrorBodyCap = 4096;
inline constexpr std::string_view kFutureSkewReason = "too far in the future";

struct PushResult {
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;  // never more than the batch size
  // Refused events that may be sent again (timestamps too far in the future).
  std::optional<std::map<std::int64_t, std::string>> retryable;
};

// 422: "ingest permanently rejected all %d events (422)".
struct PermanentRejectionError : ErrorDetail {
  std::map<std::int64_t, std::string> reasons;
  std::int64_t batch = 0;
};
// 429, with what the answer said about waiting.
struct RateLimitedError : ErrorDetail {
  std::chrono::nanoseconds retry_after{0};
  bool has_retry_after = false;
  std::int64_t remaining = -1;
  std::int64_t limit = -1;
  std::int64_t batch = 0;
  std::string body;
};

struct IngestErrorEntry {
  std::int64_t index = 0;
  std::string reason;
};

struct IngestAnswer {
  std::optional<std::int64_t> accepted;
  std::optional<std::int64_t> rejected;
  std::vector<IngestErrorEntry> errors;
  std::string accepted_label_keys;  // raw JSON; empty when absent
};
Result<IngestAnswer> DecodeIngestAnswer(std::string_view body);

// A 2xx answer that refused part of the batch: refusals with a future-skew
// reason become retryable, every other refusal is booked as a drop.
PushResult PartialIngestResult(std::span<const TovraEvent> batch, std::int64_t accepted, std::int64_t rejected,
                               const std::vector<IngestErrorEntry>& errors);
PushResult PartialIngestResult(std::span<const TovraEvent* const> batch, std::int64_t accepted, std::int64_t rejected,
                               const std::vector<IngestErrorEntry>& errors);

}  // namespace tovra::cloud
