// Signing-key lineage: which public keys may sign which rows of the chain.
//
// When a device-key rotation commits, the retiring key signs one handoff row
// (method "device_key_rotated") naming its successor and the server binding.
// From the handoff rows, the archive of retired keys and the host's current
// key, LineageChecker tells an honest rotation from a chain re-signed by a
// stranger; StaticKeyChecker accepts the current host key alone.
//
// Public keys are compared as PEM texts trimmed of surrounding white space.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/audit/entry.h"
#include "internal/audit/verify.h"
#include "internal/errors/error.h"

namespace tovra::audit {

class DB;

inline constexpr std::string_view kHandoffMethod = "device_key_rotated";

// The handoff row's arguments_json: {"new_pubkey":..,"binding_id":..,"reason":..}.
struct HandoffRowPayload {
  std::string new_pubkey;
  std::string binding_id;
  std::string reason;
};
// The payload as written, members in that order (HTML-safe JSON).
std::string EncodeHandoffPayload(const HandoffRowPayload& p);

// The handoff row as the local API writes it: server_name "tovra-daemon",
// direction "system", method "device_key_rotated", verdict "info", the time
// as RFC 3339 with up to nine fraction digits. Unsigned: the writer's signer,
// still holding the retiring key, signs it (queue it with InsertAtomicSync
// before the signer is swapped). A reason of "" is written as "cadence".
Entry HandoffEntry(const HandoffRowPayload& p, std::chrono::system_clock::time_point at);

// One handoff as collected.
struct LineageHandoff {
  int64_t row_id = 0;
  std::string signer_pub;  // the row's public_key, trimmed
  std::string new_pubkey;  // "new_pubkey", trimmed; "" when the payload is unreadable
  std::string binding_id;  // "binding_id" as stored; "" when the payload is unreadable
  bool operator==(const LineageHandoff&) const = default;
};

// The handoff of a row, or nullopt when the row is no handoff row. A row whose
// payload cannot be read is still a handoff (with empty successor and binding).
std::optional<LineageHandoff> HandoffFromEntry(const Entry& row);

// Every handoff of the snapshot, in ascending row id.
Result<std::vector<LineageHandoff>> CollectHandoffsSnapshot(ReadSnapshot& snap);
// The same over a snapshot of its own, rolled back afterwards.
Result<std::vector<LineageHandoff>> CollectHandoffs(DB& db);
// Whether the chain already holds a handoff naming exactly this binding and
// this successor (trimmed). An empty binding id or a blank key answers false
// without reading anything.
Result<bool> HasHandoffFor(DB& db, std::string_view binding_id, std::string_view successor_pub);

// Equal after trimming surrounding white space.
bool PemTrimEqual(std::string_view a, std::string_view b);

// Accepts the expected key alone.
class StaticKeyChecker final : public ForeignChecker {
 public:
  explicit StaticKeyChecker(std::string expect_key) : expect_key_(std::move(expect_key)) {}
  std::optional<std::string> Foreign(const Entry& row) override;
  bool Pinned() const override;

 private:
  std::string expect_key_;
};

// Serves one walk of one chain, in ascending id order, on one thread: it
// learns from the rows it is asked about (a successor's first row closes its
// predecessor's cutover window). Build it from handoffs collected in the same
// snapshot that will be walked.
class LineageChecker final : public ForeignChecker {
 public:
  LineageChecker(std::string_view current, std::span<const std::string> retired,
                 std::vector<LineageHandoff> handoffs);
  std::optional<std::string> Foreign(const Entry& row) override;
  bool Pinned() const override { return !current_.empty(); }
  const std::vector<LineageHandoff>& Handoffs() const { return handoffs_; }

 private:
  std::optional<std::string> Decide(const Entry& row, const std::string& key);

  std::string current_;
  std::map<std::string, std::string> vouched_;  // retiring key -> successor named by its first handoff
  std::set<std::string> retired_;
  std::map<std::string, int64_t> first_handoff_row_;
  std::set<std::string> closed_;  // retired keys whose successor has signed a row
  std::vector<LineageHandoff> handoffs_;
};

}  // namespace tovra::audit
