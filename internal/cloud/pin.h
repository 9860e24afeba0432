// How the cloud transport verifies the control plane, decided from the API
// URL and three environment variables alone: the embedded roots (production
// hosts), an operator CA pinned to one host, a loopback endpoint, the system
// store because the operator turned pinning off, or a refusal. A refused URL
// never stops the daemon: its transport becomes a sender that fails every
// request with the reason.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"

namespace tovra::cloud {

// The value of an environment variable, "" when unset.
using PinEnvLookup = std::function<std::string(std::string_view name)>;
// The process environment.
const PinEnvLookup& ProcessPinEnv();

enum class PinMode : int {
  kBundledRoots = 0,
  kOperatorCA = 1,
  kLoopback = 2,
  kRefuse = 3,
  kOperatorDisabled = 4,
};

// "bundled-roots", "operator-ca", "not-applicable-loopback-plaintext",
// "refuse", "operator-disabled"; "unknown" for any other value.
std::string_view PinModeName(PinMode mode);
// "bundled", "operator_ca", "loopback", "refused", "disabled"; "refused" for
// any other value.
std::string_view PinModeReportWord(PinMode mode);

struct TLSPinReport {
  std::string mode;
  std::vector<std::string> ca_spki_sha256;
  bool api_url_override = false;
};

struct PinDecision {
  PinMode mode = PinMode::kRefuse;
  // The refusal reason (kRefuse), the bundle path (kOperatorCA), else empty.
  std::string text;
};

// Logs the warnings of the pin-off branches each time it reaches them.
PinDecision DecidePin(std::string_view url, const PinEnvLookup& env);

// Nothing when DecidePin accepts the URL; otherwise an error whose text is
// exactly the refusal reason.
Status CheckAPIURL(std::string_view url, const PinEnvLookup& env);

// An IP literal in 127.0.0.0/8, ::1, or an IPv4-mapped form of them.
// "localhost" is a name, not a literal.
bool IsLoopback(std::string_view host);

// The sorted, de-duplicated SHA-256 digests (64 lower-case hex digits) of the
// SubjectPublicKeyInfo of each header-less CERTIFICATE block that parses.
std::vector<std::string> CASPKIDigests(std::string_view pem);

// The bytes of a trust-anchor file, or why it may not be trusted. On this
// build no ownership check of the folders above the file exists, so it
// always fails (the ancestry reason).
Result<std::string> ReadRootOwnedFile(std::string_view path);
Status RequireUnswappableAncestry(std::string_view dir);

// Every request fails with "tovra: refusing to contact the cloud API: "
// and the reason; it never opens a connection.
class RefusingSender final : public httpclient::Sender {
 public:
  explicit RefusingSender(std::string reason) : reason_(std::move(reason)) {}
  Result<outbound::Response> DoLimited(const outbound::Request& request, std::size_t limit) override;
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

struct PinApplied {
  std::shared_ptr<httpclient::Sender> sender;
  bool refusing = false;
  std::string bundle;  // operator CA: the bundle's bytes
};

// Configures a transport with the options for the mode and builds it, or a
// refusing sender.
PinApplied ApplyPinModeWithCA(httpclient::Options options, PinMode mode, std::string_view text);

struct PinningResult {
  std::shared_ptr<httpclient::Sender> sender;
  TLSPinReport report;
  PinMode mode = PinMode::kRefuse;
};

// DecidePin, then ApplyPinModeWithCA, then the report.
PinningResult ApplyPinningReport(httpclient::Options options, std::string_view url, const PinEnvLookup& env);

// The host of a URL as a lenient reader sees it: the part
// between "//" and the path, without user information, port and brackets.
// Also gives the scheme. Fails on what that reader refuses.
struct LooseURL {
  std::string scheme;
  std::string host;
};
Result<LooseURL> ParseLooseURL(std::string_view url);

}  // namespace tovra::cloud
