// The OTLP/HTTP endpoint: one handler for every request. It screens the
// headers, bounds the requests in flight (64), has the sender admitted,
// reads and inflates the body within 32 MiB, decodes it as the export
// request of its path, hands it to the receiver's processing step and
// answers in the request's own encoding. Every refusal has a fixed status
// and plain-text message, is counted once and logged through its throttle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/otelrecv/otlp_codec.h"
#include "internal/otelrecv/receiver.h"

namespace tovra::otelrecv {

inline constexpr std::size_t kMaxHTTPBody = 33554432;  // 32 MiB, before and after inflating

// The refusal kinds, indexed as the refusal table.
enum class RefusalKind : int {
  kUndeclared = 0,
  kBrowserOrigin = 1,
  kHostNotLoopback = 2,
  kUnknownPath = 3,
  kMethodNotAllowed = 4,
  kUnsupportedContentType = 5,
  kUnsupportedContentEncoding = 6,
  kInFlightCap = 7,
  kBodyTooLarge = 8,
  kBodyReadFailed = 9,
  kDecompressedTooLarge = 10,
  kDecompressFailed = 11,
  kDecodeFailed = 12,
};

struct Refusal {
  std::string_view reason;  // empty for the undeclared refusal
  int status;
  std::string_view message;
  bool closes;
};
const Refusal& RefusalOf(RefusalKind k);

// The cleaned, decoded path of an escaped request path, or none when a
// segment has a bad escape or decodes to a text holding "/".
std::optional<std::string> RoutePath(std::string_view escaped_path);
// "logs", "traces" or "metrics" for a route path; none otherwise.
std::optional<std::string_view> SignalOf(std::string_view route_path);

bool LoopbackHost(std::string_view host);

// One answer of the endpoint.
struct HTTPAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  bool close = false;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type
};

// Decodes body as the signal's export request, processes it with the peer
// and builds the answer of step 8; a decode error is returned as such.
// items is set to the number of items the request held.
Result<HTTPAnswer> ExportHTTP(Receiver::Core& core, std::string_view signal, std::string_view body, Encoding enc,
                              const Peer& peer, std::size_t& items);

// The loopback HTTP server around the endpoint.
class HTTPServer {
 public:
  explicit HTTPServer(std::weak_ptr<Receiver::Core> core);
  ~HTTPServer();
  Status Listen(std::string_view addr);
  std::string BoundAddr() const;
  void Serve();
  // Stops accepting, closes idle connections and waits up to wait for the
  // others; an error when some were still open.
  Status Shutdown(std::chrono::nanoseconds wait);
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovra::otelrecv
