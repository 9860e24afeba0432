// The connections of a test server, one thread each, that never outlive the
// server. A detached connection thread could still be running when its
// server is destroyed (it points into it), or when the test program returns
// from main: OpenSSL's exit-time cleanup drops the keys of its per-thread
// state, so a thread ending after it strands its random generators and
// error queue, which LeakSanitizer then reports.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace tovra::forwardproxy::nettest {

class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { Close(); }

  // Runs serve on a thread of its own; the socket closes when serve returns
  // (the peer sees the end of the stream then). After Close the socket is
  // closed at once and serve never runs.
  void Start(boost::asio::ip::tcp::socket s, std::function<void(boost::asio::ip::tcp::socket&)> serve) {
    std::lock_guard lock(mu_);
    Reap();
    if (closed_) {
      boost::system::error_code ec;
      s.close(ec);
      return;
    }
    Conn& c = conns_.emplace_back(std::move(s));
    // done is set under mu_, which Start holds until c.thread is assigned:
    // Reap and Close never see a done connection without its thread.
    c.thread = std::thread([this, &c, serve = std::move(serve)] {
      serve(c.sock);
      // Closed under the lock: Close never shuts a descriptor number that
      // has already been handed to someone else.
      std::lock_guard done_lock(mu_);
      boost::system::error_code ec;
      c.sock.close(ec);
      c.done = true;
    });
  }

  // Shuts both halves of every connection still served, so a thread blocked
  // reading or writing returns, and joins every thread. Idempotent.
  void Close() {
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (Conn& c : conns_) {
        if (!c.done) ::shutdown(c.sock.native_handle(), SHUT_RDWR);
      }
      conns.splice(conns.end(), conns_);
    }
    for (Conn& c : conns) c.thread.join();
  }

  // Connections whose serve has not returned yet.
  std::size_t Serving() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const Conn& c : conns_) n += c.done ? 0 : 1;
    return n;
  }

 private:
  struct Conn {
    explicit Conn(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
    boost::asio::ip::tcp::socket sock;
    std::thread thread;
    bool done = false;
  };

  // Joins the threads that are done (they hold mu_ no longer). Under mu_.
  void Reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Conn> conns_;
  bool closed_ = false;
};

}  // namespace tovra::forwardproxy::nettest
