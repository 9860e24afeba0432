// The request and the response writer that the local API's handlers see.
// The HTTP layer (http_server.h) fills a Request from the wire and hands a
// writer bound to the connection; tests and benchmarks use RecordedResponse
// to drive the same handlers without a socket.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::dashboard {

// A body longer than the handler's cap.
inline constexpr Sentinel kErrBodyTooLarge{"http: request body too large"};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // as sent, e.g. "/api/approvals?x=1"
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  std::string peer;    // the peer address as host:port ("127.0.0.1:51234", "[::1]:51234")
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  // Reads the whole body, at most cap bytes; fails with kErrBodyTooLarge when
  // it is longer, or with the read's error. Unset: the request has no body.
  std::function<Result<std::string>(std::size_t cap)> read_body;

  // The first value of the header of that name (any case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  Result<std::string> ReadBody(std::size_t cap) const;
  // The query's parameters, names and values percent-decoded, in order.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
};

// Writes one answer. The status and headers are sent with the first Flush
// (which switches the answer to chunked transfer, for live streams) or when
// the handler returns; until then they can still change. Not thread-safe:
// one handler task writes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces any earlier value of the header.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // The status (200 when never called); only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; false once the client is known to be gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Sends what is buffered now; false when the client is gone.
  virtual bool Flush() = 0;
  // Whether the client has closed its side or a write to it failed.
  virtual bool ClientGone() = 0;
  // Whether Flush sends the answer so far (live streams need it).
  virtual bool CanFlush() { return true; }
};

// A writer that keeps the answer in memory.
class RecordedResponse final : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  bool Flush() override;
  bool ClientGone() override { return gone; }
  bool CanFlush() override { return flushable; }

  // The header's value (any case of the name); empty when unset.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  int status = 200;
  bool status_written = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int flushes = 0;
  bool gone = false;  // tests set it to play a client that left
  bool flushable = true;  // tests clear it to play a writer that cannot flush
};

}  // namespace tovra::dashboard
