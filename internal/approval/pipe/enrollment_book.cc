#include "internal/approval/pipe/enrollment_book.h"

#include <algorithm>

#include "internal/crypto/canonical_sign.h"

namespace tovra::approval::pipe {

namespace {

std::string BookKey(std::string_view sid, std::string_view fingerprint) {
  std::string k(sid);
  k.push_back('\0');
  k.append(fingerprint);
  return k;
}

}  // namespace

std::string Fingerprint(std::string_view public_key) { return crypto::SHA256Hex(public_key); }

void EnrollmentBook::PruneLocked(TimePoint now) {
  std::erase_if(offers_, [&](const auto& kv) { return now - kv.second.offered_at > kOfferTTL; });
  std::erase_if(approvals_, [&](const auto& kv) { return now - kv.second.at > kApprovalTTL; });
}

void EnrollmentBook::RecordOffer(std::string_view sid, std::string_view display_name, std::string_view session,
                                 std::string_view alg, std::string_view pub) {
  if (sid.empty() || pub.empty()) return;
  const TimePoint now = Now();
  const std::string fp = Fingerprint(pub);
  const std::string key = BookKey(sid, fp);
  std::lock_guard lock(mu_);
  PruneLocked(now);
  if (!offers_.contains(key) && offers_.size() >= kMaxOffers) {
    auto oldest = std::min_element(offers_.begin(), offers_.end(), [](const auto& a, const auto& b) {
      return a.second.offered_at < b.second.offered_at;
    });
    offers_.erase(oldest);
  }
  offers_[key] = Offer{std::string(sid), std::string(display_name), std::string(session), std::string(alg), fp, now,
                       LocalOffset(now)};
}

std::vector<Offer> EnrollmentBook::Offers() {
  const TimePoint now = Now();
  std::vector<Offer> out;
  {
    std::lock_guard lock(mu_);
    PruneLocked(now);
    for (const auto& [k, o] : offers_) out.push_back(o);
  }
  std::sort(out.begin(), out.end(), [](const Offer& a, const Offer& b) {
    if (a.offered_at != b.offered_at) return a.offered_at < b.offered_at;
    return a.fingerprint < b.fingerprint;
  });
  return out;
}

Result<Offer> EnrollmentBook::Approve(std::string_view sid, std::string_view fingerprint, std::string_view by) {
  if (sid.empty() || fingerprint.empty()) return Fail(Error("approvalpipe: user SID and fingerprint are both required"));
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  PruneLocked(now);
  const std::string key = BookKey(sid, fingerprint);
  auto it = offers_.find(key);
  if (it == offers_.end()) {
    return Fail(Error(
        "approvalpipe: no pending offer for that user and fingerprint (ask the tray to reconnect, then list again)"));
  }
  Offer o = it->second;
  offers_.erase(it);
  approvals_[key] = ApprovalRec{o.alg, std::string(by), now};
  return o;
}

std::optional<std::string> EnrollmentBook::Consume(std::string_view sid, std::string_view alg, std::string_view pub) {
  if (sid.empty() || pub.empty()) return std::nullopt;
  const std::string key = BookKey(sid, Fingerprint(pub));
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  PruneLocked(now);
  auto it = approvals_.find(key);
  if (it == approvals_.end() || it->second.alg != alg) return std::nullopt;
  std::string by = it->second.by;
  approvals_.erase(it);
  return by;
}

std::optional<std::string> EnrollmentBook::Enroll(std::string_view sid, std::string_view display_name,
                                                  std::string_view session, std::string_view alg,
                                                  std::string_view pub, std::string_view /*attestation*/) {
  if (auto by = Consume(sid, alg, pub)) return by;
  RecordOffer(sid, display_name, session, alg, pub);
  return std::nullopt;
}

}  // namespace tovra::approval::pipe
