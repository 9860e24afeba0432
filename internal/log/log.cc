#include "internal/log/log.h"

#include <mutex>

#include "internal/log/escape.h"
#include "internal/log/ring.h"
#include "internal/log/rotate.h"

namespace tovra::log {
namespace {

struct State {
  std::mutex writer_mu;  // never held while writing or formatting
  std::shared_ptr<Writer> writer = StandardError();
  Ring ring{kRingLines, kRingBytes, kRingLineCap};
  std::atomic<uint64_t> lost{0};
};

State& St() {
  // Leaked on purpose: logging must keep working while statics are destroyed.
  static State* s = new State();
  return *s;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

void detail::Format(Level l, fmt::string_view f, fmt::format_args args) noexcept {
  try {
    Emit(l, fmt::vformat(f, args));
  } catch (...) {
    // Logging never fails its caller.
  }
}

void Emit(Level level, std::string_view message) noexcept {
  try {
    State& s = St();
    std::shared_ptr<Writer> w;
    {
      std::lock_guard lock(s.writer_mu);
      w = s.writer;
    }
    std::string line;
    std::string_view name = LevelName(level);
    line.reserve(6 + name.size() + 1 + message.size() + 1);
    line += "tovra:";
    line += name;
    line += ' ';
    AppendEscaped(line, message);
    line += '\n';
    Status st = w->Write(line);
    line.pop_back();
    if (!st) {
      uint64_t n = s.lost.fetch_add(1, std::memory_order_relaxed) + 1;
      if (n == 1 || n % 1000 == 0) {
        s.ring.Append(fmt::format("tovra:error log WRITE FAILED ({} line(s) lost so far): {}", n,
                                  EscapeControls(st.error().Text())));
      }
    }
    s.ring.Append(line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void SetLevel(std::string_view name) {
  auto eq = [&](std::string_view word) {
    if (name.size() != word.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  Level l = Level::kInfo;
  if (eq("debug")) l = Level::kDebug;
  else if (eq("warn")) l = Level::kWarn;
  else if (eq("error")) l = Level::kError;
  detail::level.store(static_cast<int32_t>(l), std::memory_order_relaxed);
}

Level CurrentLevel() { return static_cast<Level>(detail::level.load(std::memory_order_relaxed)); }

void SetupFileLogging(const std::string& path) {
  if (path.empty()) return;
  RotateOptions opts;
  opts.path = path;
  SetWriter(std::make_shared<RotatingFile>(std::move(opts)));
}

void SetWriter(std::shared_ptr<Writer> writer) {
  if (!writer) writer = StandardError();
  State& s = St();
  std::shared_ptr<Writer> old;
  {
    std::lock_guard lock(s.writer_mu);
    old = std::exchange(s.writer, std::move(writer));
  }
  // old is released here, outside the lock.
}

std::shared_ptr<Writer> CurrentWriter() {
  State& s = St();
  std::lock_guard lock(s.writer_mu);
  return s.writer;
}

std::vector<std::string> RecentLines(int n) { return St().ring.Recent(n); }

uint64_t LostLines() { return St().lost.load(std::memory_order_relaxed); }

void ResetForTesting() {
  State& s = St();
  s.ring.Clear();
  s.lost.store(0, std::memory_order_relaxed);
}

}  // namespace tovra::log
