// A deadline on a connection that may have no deadline of its own: when it
// passes, the connection is closed (which ends whatever waits on it),
// unless stopped first. Runs on the connection's executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/forwardproxy/conn.h"

namespace tovra::forwardproxy {

// Closes a connection when its deadline passes, unless stopped first. With
// a re-arm check the deadline renews while the check answers true.
class Watchdog final : public std::enable_shared_from_this<Watchdog> {
 public:
  static std::shared_ptr<Watchdog> Start(const net::any_io_executor& exec, Conn& conn, std::chrono::nanoseconds d,
                                         std::function<bool()> rearm = {}) {
    auto w = std::shared_ptr<Watchdog>(new Watchdog(exec, conn, d, std::move(rearm)));
    net::co_spawn(exec, [w]() -> net::awaitable<void> { co_await w->Run(); }, net::detached);
    return w;
  }
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool Fired() const { return fired_; }

 private:
  Watchdog(const net::any_io_executor& exec, Conn& conn, std::chrono::nanoseconds d, std::function<bool()> rearm)
      : timer_(exec), conn_(conn), d_(d), rearm_(std::move(rearm)) {}
  net::awaitable<void> Run() {
    while (!stopped_) {
      timer_.expires_after(d_);
      error_code ec;
      co_await timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
      if (stopped_ || ec) co_return;
      if (rearm_ && rearm_()) continue;
      fired_ = true;
      conn_.Close();
      co_return;
    }
  }
  net::steady_timer timer_;
  Conn& conn_;
  std::chrono::nanoseconds d_;
  std::function<bool()> rearm_;
  bool stopped_ = false;
  bool fired_ = false;
};

}  // namespace tovra::forwardproxy
