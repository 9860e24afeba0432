// Signed remote approval decisions: a flat JSON object signed with Ed25519 by
// the key the adopted run pack pins, bound to exactly one posted hold, used
// once before its expiry.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/approval/remotedecision/strict.h"
#include "internal/errors/error.h"

namespace tovra::approval::remotedecision {

inline constexpr Sentinel kErrSignature{"remotedecision: signature does not verify"};
inline constexpr Sentinel kErrNoKey{"remotedecision: no decision key pinned by the adopted pack"};
inline constexpr Sentinel kErrBinding{"remotedecision: decision is bound to a different request"};
inline constexpr Sentinel kErrExpired{"remotedecision: decision expired"};
inline constexpr Sentinel kErrReplay{"remotedecision: hold_id already used"};

inline constexpr std::size_t kMaxDecisionBytes = 4096;

struct Decision {
  int64_t v = 0;
  std::string org_id, workload_id, run_id, request_id, hold_id, challenge, binding_digest, pack_hash, verdict,
      approver, guidance, expires_at, sig;
};

struct Binding {
  std::string org_id, workload_id, run_id, request_id, hold_id, digest, pack_hash, expires_at;
  std::string challenge;  // raw bytes
};

struct Verdict {
  std::string verdict, approver, guidance;
  std::string sig;  // 64 bytes
};

// The decision key and whether one is available; asked once per verification.
using KeySource = std::function<std::optional<std::string>()>;

// The tag, one zero byte, then the 13 unsigned fields framed key/value in key order.
std::string SigningBytes(const Decision& d);

// The strict decoding alone.
Result<Decision> DecodeDecision(std::string_view raw);
struct Routing {
  std::string hold_id, request_id, verdict;
};
Result<Routing> PeekRouting(std::string_view raw);

// The layout of FormatTime: nine fraction digits and a literal Z.
inline constexpr std::string_view kDaemonLayout = "2006-01-02T15:04:05.000000000Z";

class Verifier {
 public:
  Verifier(KeySource key, std::size_t capacity) : key_(std::move(key)), max_(capacity) {}
  Result<Verdict> Verify(std::string_view raw, std::chrono::system_clock::time_point now, const Binding& b);

 private:
  KeySource key_;
  std::size_t max_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> used_;
};

// Appends a 4-byte big-endian length and the bytes.
void AppendFrame(std::string& out, std::string_view bytes);

// The signed form of a record: tag, a NUL, then each name and value as a
// frame, in the order given.
std::string TaggedFrames(std::string_view tag,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace tovra::approval::remotedecision
