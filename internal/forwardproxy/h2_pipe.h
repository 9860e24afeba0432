// A bounded in-memory connection pair: what one end writes the other reads.
// The HTTP/2 adapter feeds each stream to the HTTP/1.1 request loop through
// one, so a stream's bytes never pile up beyond a pipe's capacity: a writer
// waits until the reader has taken what is there. Both ends and everything
// that waits on them run on one single-threaded executor.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/forwardproxy/conn.h"

namespace tovra::forwardproxy {

inline constexpr std::size_t kPipeCapacity = 64 * 1024;

// Wakes one coroutine that waits for a condition on the same executor. The
// waiter re-checks its condition after every wake-up, so a Notify with
// nobody waiting is simply lost.
class Wakeup {
 public:
  explicit Wakeup(const net::any_io_executor& exec) : timer_(exec) {}
  net::awaitable<void> Wait();
  void Notify() { timer_.cancel(); }

 private:
  net::steady_timer timer_;
};

// The two ends: bytes written on first are read on second and back.
// Closing either end ends both directions at once and drops what is
// buffered; ShutdownSend ends one direction after its buffered bytes.
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> MakePipe(const net::any_io_executor& exec,
                                                                  std::size_t capacity = kPipeCapacity);

}  // namespace tovra::forwardproxy
