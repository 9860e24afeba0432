#include "internal/unisession/session.h"

#include <algorithm>

namespace tovra::unisession {

Session DetachedCopy(const Session& s) {
  Session c{static_cast<const SessionFields&>(s), {}};
  c.child_count = static_cast<std::int64_t>(s.child_pids.size());
  return c;
}

std::string_view ConfidenceWord(AttributionConfidence c) {
  switch (c) {
    case AttributionConfidence::kDirect:
      return "direct";
    case AttributionConfidence::kChild:
      return "child";
    case AttributionConfidence::kWalked:
      return "walked";
    case AttributionConfidence::kOrphan:
      break;
  }
  return "orphan";
}

bool TrustedForDivergence(AttributionConfidence c) {
  return c == AttributionConfidence::kDirect || c == AttributionConfidence::kChild;
}

std::string_view BindingWord(HarnessBinding b) {
  switch (b) {
    case HarnessBinding::kBound:
      return "bound";
    case HarnessBinding::kAlreadyBound:
      return "already_bound";
    case HarnessBinding::kShared:
      return "shared";
    case HarnessBinding::kUntracked:
      return "untracked";
    case HarnessBinding::kEmpty:
      return "empty";
    case HarnessBinding::kOverCap:
      return "over_cap";
    case HarnessBinding::kIDTooLong:
      return "id_too_long";
  }
  return "unknown";
}

std::string_view ClaimWord(HarnessClaim c) {
  switch (c) {
    case HarnessClaim::kUnknown:
      return "unknown";
    case HarnessClaim::kSenders:
      return "senders";
    case HarnessClaim::kOthers:
      return "others";
  }
  return "invalid";
}

std::int64_t ESEvent::CarriedWrites() const {
  if (type != "write" && type != "exit") return 0;
  return std::clamp<std::int64_t>(coalesced_writes, 0, 12800000000LL);
}

std::int64_t ESEvent::CarriedReads() const {
  if (type != "open") return 0;
  return std::clamp<std::int64_t>(elided_reads, 0, 25600000000LL);
}

}  // namespace tovra::unisession
