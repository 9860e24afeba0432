#include "internal/forwardproxy/h2_pipe.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovra::forwardproxy {

net::awaitable<void> Wakeup::Wait() {
  timer_.expires_at(net::steady_timer::time_point::max());
  error_code ec;
  co_await timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
}

namespace {

struct Direction {
  explicit Direction(const net::any_io_executor& exec) : readable(exec), writable(exec) {}
  std::string buf;
  std::size_t off = 0;
  bool eof = false;
  Wakeup readable, writable;
  std::size_t Size() const { return buf.size() - off; }
};

struct Shared {
  Shared(const net::any_io_executor& exec, std::size_t cap) : dirs{Direction(exec), Direction(exec)}, cap(cap) {}
  Direction dirs[2];
  std::size_t cap;
  bool closed = false;
  void CloseAll() {
    closed = true;
    for (Direction& d : dirs) {
      std::string().swap(d.buf);
      d.off = 0;
      d.readable.Notify();
      d.writable.Notify();
    }
  }
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~PipeEnd() override { Close(); }

  net::awaitable<std::size_t> ReadSome(net::mutable_buffer b, error_code& ec) override {
    ec = {};
    Direction& in = s_->dirs[1 - side_];
    while (true) {
      if (s_->closed) {
        ec = net::error::operation_aborted;
        co_return 0;
      }
      if (in.Size() > 0) {
        const std::size_t n = std::min(b.size(), in.Size());
        std::memcpy(b.data(), in.buf.data() + in.off, n);
        in.off += n;
        if (in.off == in.buf.size()) {
          in.buf.clear();
          in.off = 0;
        }
        in.writable.Notify();
        co_return n;
      }
      if (in.eof) {
        ec = net::error::eof;
        co_return 0;
      }
      co_await in.readable.Wait();
    }
  }

  net::awaitable<void> WriteAll(net::const_buffer b, error_code& ec) override {
    ec = {};
    Direction& out = s_->dirs[side_];
    const char* p = static_cast<const char*>(b.data());
    std::size_t left = b.size();
    while (left > 0) {
      if (s_->closed || out.eof) {
        ec = net::error::broken_pipe;
        co_return;
      }
      const std::size_t room = s_->cap > out.Size() ? s_->cap - out.Size() : 0;
      if (room == 0) {
        co_await out.writable.Wait();
        continue;
      }
      const std::size_t n = std::min(room, left);
      out.buf.append(p, n);
      p += n;
      left -= n;
      out.readable.Notify();
    }
  }

  void ShutdownSend() override {
    Direction& out = s_->dirs[side_];
    out.eof = true;
    out.readable.Notify();
  }

  void Close() override {
    if (!s_->closed) s_->CloseAll();
  }

  std::size_t ReadyBytes() override { return s_->closed ? 0 : s_->dirs[1 - side_].Size(); }

 private:
  std::shared_ptr<Shared> s_;
  int side_;
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> MakePipe(const net::any_io_executor& exec,
                                                                  std::size_t capacity) {
  auto s = std::make_shared<Shared>(exec, capacity);
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace tovra::forwardproxy
