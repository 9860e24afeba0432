// The enrollment book: the presence keys that tray helpers offered for users
// without a pinned key, and the administrator's approvals waiting to be
// consumed by the helper's next hello. Memory only: a daemon restart forgets
// both. At most 64 offers; an offer lives 15 minutes from its last offering,
// an approval 10 minutes.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/approval/pipe/messages.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace tovra::approval::pipe {

inline constexpr std::size_t kMaxOffers = 64;
inline constexpr std::chrono::minutes kOfferTTL{15};
inline constexpr std::chrono::minutes kApprovalTTL{10};

// SHA-256 of the public key bytes, 64 lowercase hexadecimal digits.
std::string Fingerprint(std::string_view public_key);

class EnrollmentBook {
 public:
  explicit EnrollmentBook(clock::Clock& clk = clock::System()) : clk_(&clk) {}

  // Records or refreshes an offer; nothing for an empty SID or key.
  void RecordOffer(std::string_view sid, std::string_view display_name, std::string_view session,
                   std::string_view alg, std::string_view pub);
  // Live offers, oldest first, equal times by fingerprint.
  std::vector<Offer> Offers();
  Result<Offer> Approve(std::string_view sid, std::string_view fingerprint, std::string_view by);
  // Who approved this user's key, when an approval of that alg waits.
  std::optional<std::string> Consume(std::string_view sid, std::string_view alg, std::string_view pub);
  // Consume, else RecordOffer; the approver when an approval was consumed.
  std::optional<std::string> Enroll(std::string_view sid, std::string_view display_name, std::string_view session,
                                    std::string_view alg, std::string_view pub, std::string_view attestation);

 private:
  struct ApprovalRec {
    std::string alg, by;
    TimePoint at;
  };
  void PruneLocked(TimePoint now);
  TimePoint Now() { return clk_->Now().wall; }

  clock::Clock* clk_;
  std::mutex mu_;
  std::map<std::string, Offer> offers_;
  std::map<std::string, ApprovalRec> approvals_;
};

}  // namespace tovra::approval::pipe
