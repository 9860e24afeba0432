// The local API's HTTP/1.1 server on one loopback address: each connection
// on a task of its own (handlers may block, and one handler may call the
// same server: the diagnostics report fetches /health while it answers),
// kept alive between requests, at most max_connections open at once (more
// are closed unanswered). A request header over max_header_bytes is answered
// 431 and a malformed request 400, and the connection closes. Every request
// has read_timeout from its first byte to the end of its header, and every
// answer write_timeout from then to its last byte (live streams included); a
// connection idle for read_timeout between requests is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/dashboard/http.h"
#include "internal/errors/error.h"

namespace tovra::dashboard {

struct HTTPLimits {
  std::size_t max_connections = 64;
  std::size_t max_header_bytes = 16 * 1024;
  std::chrono::milliseconds read_timeout{10'000};
  std::chrono::milliseconds write_timeout{30'000};
};

// Called on the connection's task; it may block and may run concurrently
// with other calls. An exception it throws is answered 500 when nothing was
// sent yet, else the connection closes.
using HTTPHandler = std::function<void(Request&, ResponseWriter&)>;

class HTTPServer {
 public:
  HTTPServer(HTTPHandler handler, HTTPLimits limits = {});
  ~HTTPServer();  // Close()
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds host:port and listens; errors read
  // "listen tcp 127.0.0.1:8080: bind: Address already in use". Once.
  Status Listen(const std::string& host, int port);
  // Serves in the background; on_serve_error is told when accepting ends
  // with an error other than the server's own close.
  void Serve(std::function<void(const Error&)> on_serve_error = {});
  // The bound address ("127.0.0.1:43121"); empty before Listen.
  std::string Addr() const;
  int Port() const;

  // Stops accepting, closes idle connections and waits up to grace for the
  // requests in progress; past it the rest are closed and the error
  // "context deadline exceeded" returned. Waits until every connection
  // task has ended either way. Idempotent.
  Status Shutdown(std::chrono::milliseconds grace);
  // Shutdown without grace.
  void Close();

  // Connections open now (tests).
  std::size_t OpenConnections() const;

  // The listener's and the connections' shared state (this file's .cc).
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tovra::dashboard
