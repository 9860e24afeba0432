// A small HTTP/1.1 server for loopback only: one listening socket on an
// address the caller gives (refused unless it is a literal loopback address),
// one thread of its own, GET requests only, one request per connection. Each
// request is bounded (header bytes, header fields, no body) and each
// connection has a deadline for reading its request and one for writing the
// answer, so a stalled or hostile local client holds a connection slot for
// at most those deadlines.
//
//   httpserve::Server srv("127.0.0.1:6060", [](const httpserve::Request& r) {
//     return httpserve::Response{200, "text/plain; charset=utf-8", "ok\n"};
//   });
//   if (auto st = srv.Start(ctx); !st) ...;   // bound and serving
//   srv.Stop();                               // closed, thread joined
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/errors/error.h"
#include "internal/httpserve/loopback_addr.h"
#include "internal/task/context.h"

namespace tovra::httpserve {

struct Request {
  std::string target;  // as sent, e.g. "/debug/pprof/heap?debug=1"
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it; empty when there is none
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Called on the server's own thread, one request at a time: it must answer
// promptly (every other connection waits meanwhile) and must not call Stop.
// An exception it throws is answered with 500.
using Handler = std::function<Response(const Request&)>;

struct Limits {
  std::size_t max_header_bytes = 8 * 1024;  // request line and fields together
  std::size_t max_header_fields = 64;
  std::chrono::milliseconds read_deadline{10'000};  // from accept to the end of the request
  std::chrono::milliseconds write_deadline{30'000};
  // Connections beyond this are closed at once, unanswered.
  std::size_t max_connections = 32;
};

// Answers: 405 (with "Allow: GET") for any other method, 413 for a request
// with a body, 431 for a header beyond the limits, 400 for a malformed
// request; a connection that reaches a deadline is closed without answer.
// Every answer carries "Connection: close" and "X-Content-Type-Options: nosniff".
class Server {
 public:
  Server(std::string addr, Handler handler, Limits limits = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Checks the address (ParseLoopbackAddr), binds and listens, then serves on
  // the server's thread until Stop or until ctx ends. Errors read like
  // "listen tcp 127.0.0.1:6060: bind: Address already in use". Only the first
  // call may succeed; the server cannot be restarted.
  Status Start(const task::Context& ctx);

  // The bound address (with the port the system chose for port 0); empty
  // before a successful Start.
  std::string Addr() const;

  // Closes the listener and every open connection and joins the server's
  // thread. Idempotent; safe before Start; not from inside the handler.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovra::httpserve
