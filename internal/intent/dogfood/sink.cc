#include "internal/intent/dogfood/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/log/log.h"
#include "internal/logthrottle/throttle.h"
#include "internal/safeopen/fdio.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::dogfood {
namespace {

constexpr std::size_t kWriteBuffer = 4096;

logthrottle::Throttle& LossThrottle() {
  static auto* t = new logthrottle::Throttle(std::chrono::seconds(10));
  return *t;
}

}  // namespace

const DropReasons& Reasons() {
  static const DropReasons r{
      .queue_full = drops::Loss("dogfood", "sink_queue_full"),
      .after_close = drops::Loss("dogfood", "sink_closed"),
  };
  return r;
}

Sink::Sink(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

Sink::~Sink() { Close(); }

bool Sink::Offer(Batch batch) {
  if (batch.empty()) return true;
  const std::size_t rows = batch.size();
  const task::SendResult r = queue_.TrySend(std::move(batch));
  if (r == task::SendResult::kSent) return true;
  const bool closed = r == task::SendResult::kClosed;
  drops::Record(closed ? Reasons().after_close : Reasons().queue_full, "CORPUS_BATCH");
  if (auto a = LossThrottle().Allow(); a.admitted) {
    log::Warn("dogfood corpus: lost a batch of {} row(s) ({}){}", rows,
              closed ? "offered after close" : "writer queue full",
              a.suppressed > 0 ? fmt::format(" (+{} suppressed in the last 10s)", a.suppressed) : std::string());
  }
  return false;
}

void Sink::Report(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  log::Warn("{}", line);
}

bool Sink::Flush(std::string& buf, std::string_view what, std::string_view dropped) {
  if (buf.empty()) return true;
  Status st = safeopen::WriteAll(fd_, buf, path_);
  buf.clear();
  if (!st) {
    Report(fmt::format("dogfood sink: {} to {}: {} \u2014 {}", what, path_, st.error(), dropped));
    return false;
  }
  return true;
}

void Sink::WriteBatch(const Batch& b, std::string& buf) {
  for (const auto& row : b) {
    auto line = EncodeRow(row);
    if (!line) continue;
    buf += *line;
    buf += '\n';
    if (buf.size() >= kWriteBuffer) (void)Flush(buf, "flush", "this batch was dropped");
  }
}

void Sink::Run(std::stop_token stop) {
  std::string buf;
  buf.reserve(kWriteBuffer);
  while (std::optional<Batch> b = queue_.Receive(stop)) {
    WriteBatch(*b, buf);
    (void)Flush(buf, "flush", "this batch was dropped");
  }
  while (std::optional<Batch> b = queue_.TryReceive()) WriteBatch(*b, buf);
  (void)Flush(buf, "drain flush", "buffered rows were dropped");
  (void)Flush(buf, "final flush", "buffered rows were dropped");
  if (::close(fd_) != 0) {
    Report(fmt::format("dogfood sink: closing {}: {} \u2014 captured rows may not have reached disk", path_,
                       std::strerror(errno)));
  }
  fd_ = -1;
}

void Sink::Close() {
  std::call_once(close_once_, [this] {
    // Offers from now on are refused (and counted); the writer drains what
    // was queued before it ends.
    queue_.Close();
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
  });
}

OpenedSink NewSinkOwnedBy(const std::string& path, long uid) {
  (void)Reasons();
  auto f = safeopen::OpenFileNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!f) return {nullptr, f.error()};
  const int fd = f->Release();
  std::shared_ptr<Sink> s(new Sink(path, fd));
  s->writer_ = std::jthread([raw = s.get()](std::stop_token st) { raw->Run(std::move(st)); });
  if (uid < 0) return {s, std::nullopt};
  // Handing the file to another account is not supported on this platform.
  Error cause(fmt::format("chown {}: not supported by windows", path));
  return {s, WrapAs(cause, fmt::format("corpus opened but not handed to uid {} (training loop will not be able to "
                                       "read it): {}",
                                       uid, cause.Text()))};
}

}  // namespace tovra::dogfood
