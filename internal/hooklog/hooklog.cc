#include "internal/hooklog/hooklog.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "internal/log/lanes.h"
#include "internal/logthrottle/throttle.h"
#include "internal/textfmt/utf8.h"

namespace tovra::hooklog {
namespace {

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

struct Throttles {
  std::shared_mutex mu;
  clock::Clock* clk = nullptr;
  std::map<std::string, std::unique_ptr<logthrottle::Throttle>, std::less<>> by_format;
};

Throttles& State() {
  static Throttles t;
  return t;
}

std::mutex sink_mu;
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string LogSafe(std::string_view s) {
  bool has_control = false;
  for (std::size_t i = 0; i < s.size();) {
    textfmt::DecodedRune d = textfmt::DecodeRune(s.substr(i));
    if (d.valid && IsControl(d.rune)) {
      has_control = true;
      break;
    }
    i += d.size;
  }
  if (!has_control) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    textfmt::DecodedRune d = textfmt::DecodeRune(s.substr(i));
    i += d.size;
    if (!d.valid) {
      textfmt::AppendUTF8(out, 0xFFFD);
    } else if (d.rune == '\n') {
      out += "\\n";
    } else if (d.rune == '\r') {
      out += "\\r";
    } else if (d.rune == '\t') {
      out += "\\t";
    } else if (IsControl(d.rune)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune));
    } else {
      textfmt::AppendUTF8(out, d.rune);
    }
  }
  return out;
}

void Line(std::string_view line) {
  {
    std::lock_guard lock(sink_mu);
    if (Sink()) {
      Sink()(line);
      return;
    }
  }
  (void)log::StdLog(line);
}

namespace detail {

bool Admit(std::string_view key, long long& suppressed) {
  Throttles& t = State();
  logthrottle::Throttle* th = nullptr;
  {
    std::shared_lock lock(t.mu);
    auto it = t.by_format.find(key);
    if (it != t.by_format.end()) th = it->second.get();
  }
  if (th == nullptr) {
    std::unique_lock lock(t.mu);
    auto it = t.by_format.find(key);
    if (it == t.by_format.end()) {
      clock::Clock& clk = t.clk != nullptr ? *t.clk : clock::System();
      it = t.by_format.emplace(std::string(key), std::make_unique<logthrottle::Throttle>(kThrottleInterval, clk)).first;
    }
    th = it->second.get();
  }
  // Throttles are never removed outside tests, so the pointer stays valid.
  logthrottle::Throttle::Admission a = th->Allow();
  suppressed = a.suppressed;
  return a.admitted;
}

}  // namespace detail

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mu);
  Sink() = std::move(sink);
}

void ResetThrottlesForTesting(clock::Clock* clk) {
  Throttles& t = State();
  std::unique_lock lock(t.mu);
  t.by_format.clear();
  t.clk = clk;
}

}  // namespace tovra::hooklog
