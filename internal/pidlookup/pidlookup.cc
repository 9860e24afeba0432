#include "internal/pidlookup/pidlookup.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/pidlookup/socket_owner.h"
#include "internal/platform/build.h"
#include "internal/textutil/hidden.h"

namespace tovra::pidlookup {
namespace {

using std::chrono::steady_clock;

constexpr auto kClientSlotWait = std::chrono::milliseconds(250);
constexpr auto kClientRetryDelay = std::chrono::milliseconds(10);
constexpr auto kWarnPeriod = std::chrono::seconds(30);
constexpr std::size_t kLabelMax = 4096;
constexpr std::size_t kLabelCut = 4093;

class NoLocalEnd final : public ErrorDetail {};

class Histogram {
 public:
  void Record(std::chrono::nanoseconds d) {
    total_.fetch_add(1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    std::size_t b = kBucketBoundsMs.size();
    for (std::size_t i = 0; i < kBucketBoundsMs.size(); ++i) {
      if (ms <= kBucketBoundsMs[i]) {
        b = i;
        break;
      }
    }
    buckets_[b].fetch_add(1);
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
    auto cur = max_us_.load();
    while (us > cur && !max_us_.compare_exchange_weak(cur, us)) {
    }
  }
  LatencySnapshot Snapshot() const {
    LatencySnapshot s;
    s.Total = total_.load();
    for (std::size_t i = 0; i < buckets_.size(); ++i) s.Buckets[i] = buckets_[i].load();
    s.MaxMs = max_us_.load() / 1000;
    return s;
  }
  void Reset() {
    total_ = 0;
    for (auto& b : buckets_) b = 0;
    max_us_ = 0;
  }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::array<std::atomic<std::uint64_t>, 6> buckets_{};
  std::atomic<std::uint64_t> max_us_{0};
};

// One warning site: a line at most every 30 s, written only by the caller
// that moves the clock.
class WarnClock {
 public:
  bool Take(steady_clock::time_point now) {
    const std::int64_t stamp = now.time_since_epoch().count() + 1;  // 0 means never
    auto last = last_.load();
    if (last != 0 && stamp - last < std::chrono::duration_cast<steady_clock::duration>(kWarnPeriod).count()) {
      return false;
    }
    return last_.compare_exchange_strong(last, stamp);
  }
  void Reset() { last_ = 0; }

 private:
  std::atomic<std::int64_t> last_{0};
};

struct State {
  std::counting_semaphore<4> client_slots{4};
  std::counting_semaphore<4> owner_slots{4};
  std::array<std::atomic<std::uint64_t>, 9> client_outcomes{};
  std::array<WarnClock, 9> client_warn{};
  std::atomic<std::uint64_t> client_retried{0};
  std::atomic<std::uint64_t> owner_shed{0}, owner_incomplete{0}, owner_ambiguous{0};
  WarnClock owner_warn_incomplete, owner_warn_ambiguous;
  Histogram client_hist, owner_hist;
  std::mutex hooks_mu;
  std::shared_ptr<const Hooks> hooks = std::make_shared<const Hooks>(PlatformHooks());
};

State& S() {
  static State* s = new State();
  return *s;
}

std::shared_ptr<const Hooks> CurrentHooks() {
  std::lock_guard lock(S().hooks_mu);
  return S().hooks;
}

void Warn(const Hooks& h, WarnClock& clk, std::string_view subject, std::uint64_t count, const Error& err) {
  if (!clk.Take(h.now())) return;
  h.warn(fmt::format("pidlookup: owner lookup {} ({} this run, at most one line per 30s): {}", subject, count,
                     err.Text()));
}

bool Unspecified(const netaddr::Addr& a) {
  for (std::size_t i = 0; i < 16; ++i) {
    if (a.v4 && i >= 4) break;
    const bool mapped_ff = !a.v4 && (i == 10 || i == 11);
    if (mapped_ff) continue;
    if (a.bytes[i] != 0) return false;
  }
  if (a.v4) return true;
  // :: or ::ffff:0.0.0.0
  return (a.bytes[10] == 0 && a.bytes[11] == 0) || (a.bytes[10] == 0xff && a.bytes[11] == 0xff);
}

// "ip:port" or "[ip6]:port".
std::optional<std::pair<netaddr::Addr, int>> ParseHostPort(std::string_view s) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = s.substr(0, colon);
  auto port_text = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  auto addr = netaddr::ParseAddr(host);
  if (!addr) return std::nullopt;
  int port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.empty() || port < 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return std::make_pair(*addr, port);
}

std::pair<ClientOutcome, std::int64_t> Resolve(const Hooks& h, std::string_view ip, int port, const Endpoint& local,
                                               std::int64_t self, std::optional<Error>& err) {
  const auto start = h.now();
  auto r = h.client(ip, port, local, self);
  if (!r && Is(r.error(), kErrNoClientLookup)) return {ClientOutcome::kUnsupported, 0};
  if (r && r->second) return {ClientOutcome::kSelf, 0};
  S().client_hist.Record(h.now() - start);
  if (!r) {
    err = r.error();
    if (Is(r.error(), kErrAmbiguousOwner)) return {ClientOutcome::kAmbiguous, 0};
    return {ClientOutcome::kIncomplete, 0};
  }
  if (r->first <= 0) return {ClientOutcome::kNoOwner, 0};
  if (r->first == self) return {ClientOutcome::kSelf, 0};
  return {ClientOutcome::kResolved, r->first};
}

void CountClient(const Hooks& h, ClientOutcome o, const std::optional<Error>& err) {
  const auto i = static_cast<std::size_t>(o);
  const auto n = S().client_outcomes[i].fetch_add(1) + 1;
  if ((o == ClientOutcome::kIncomplete || o == ClientOutcome::kAmbiguous) && err) {
    Warn(h, S().client_warn[i], fmt::format("for a forward-proxy client was {}", String(o)), n, *err);
  }
}

// Strict UTF-8 decoding of one code point: the code point and its length,
// or (none, 1) for a byte that does not start a valid sequence.
std::pair<std::optional<char32_t>, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int n = 0;
  char32_t cp = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  if (i + n > s.size()) return {std::nullopt, 1};
  for (int k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, static_cast<std::size_t>(n)};
}

std::string Escape(char32_t c) {
  switch (c) {
    case '\\': return "\\\\";
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  if (c < 0x10000) return fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  return fmt::format("\\U{:08x}", static_cast<unsigned>(c));
}

}  // namespace

Error NoLocalEndError(std::string_view got) {
  return WrapAs(Error(kErrOwnerLookupIncomplete),
                fmt::format("{}: this process's end of the connection was not given (got {})",
                            kErrOwnerLookupIncomplete.text, got))
      .WithDetail(std::make_shared<NoLocalEnd>());
}

bool IsNoLocalEnd(const Error& err) { return As<NoLocalEnd>(err) != nullptr; }

std::string ToString(const Endpoint& e) {
  if (!e.addr) return fmt::format("invalid AddrPort");
  if (e.addr->v4) return fmt::format("{}:{}", netaddr::ToString(*e.addr), e.port);
  return fmt::format("[{}]:{}", netaddr::ToString(*e.addr), e.port);
}

Status CheckLocalEnd(const Endpoint& local) {
  if (!local.addr || local.port <= 0 || Unspecified(*local.addr)) return Fail(NoLocalEndError(ToString(local)));
  return {};
}

std::string_view String(ClientOutcome o) {
  switch (o) {
    case ClientOutcome::kResolved: return "resolved";
    case ClientOutcome::kSelf: return "self";
    case ClientOutcome::kNoOwner: return "no_owner";
    case ClientOutcome::kShed: return "shed";
    case ClientOutcome::kIncomplete: return "incomplete";
    case ClientOutcome::kAmbiguous: return "ambiguous";
    case ClientOutcome::kNotTCP: return "not_tcp";
    case ClientOutcome::kUnsupported: return "unsupported";
  }
  return "unknown";
}

std::map<std::string, std::uint64_t> ByLabel(const LatencySnapshot& s) {
  std::map<std::string, std::uint64_t> out;
  for (std::size_t i = 0; i < kBucketBoundsMs.size(); ++i) out[fmt::format("le_{}", kBucketBoundsMs[i])] = s.Buckets[i];
  out[fmt::format("gt_{}", kBucketBoundsMs.back())] = s.Buckets[5];
  return out;
}

ClientCounters ClientCounts() {
  ClientCounters c;
  for (int i = 1; i <= 8; ++i) {
    c.outcomes[std::string(String(static_cast<ClientOutcome>(i)))] = S().client_outcomes[i].load();
  }
  c.retried = S().client_retried.load();
  return c;
}

OwnerCounters OwnerCounts() {
  return OwnerCounters{S().owner_shed.load(), S().owner_incomplete.load(), S().owner_ambiguous.load()};
}

LatencySnapshot ClientHistogram() { return S().client_hist.Snapshot(); }
LatencySnapshot OwnerHistogram() { return S().owner_hist.Snapshot(); }

Hooks PlatformHooks() {
  Hooks h;
  if (platform::build().socket_owner) {
    h.client = [](std::string_view ip, int port, const Endpoint& local,
                  std::int64_t self) -> Result<std::pair<std::int64_t, bool>> {
      auto owner = FindSocketOwner(ip, port, local, self);
      if (!owner) return Fail(owner.error());
      return std::make_pair(owner->pid, owner->self);
    };
    h.describe = [](std::int64_t pid, std::int64_t) { return DescribeProcess(pid); };
    h.owner = [](std::string_view host, int port, const Endpoint& local, std::int64_t self) -> Result<std::int64_t> {
      auto owner = FindSocketOwner(host, port, local, self);
      if (!owner) return Fail(owner.error());
      return owner->pid;
    };
  } else {
    h.client = [](std::string_view, int, const Endpoint& local,
                  std::int64_t) -> Result<std::pair<std::int64_t, bool>> {
      if (auto ok = CheckLocalEnd(local); !ok) return Fail(ok.error());
      return Fail(Error(kErrNoClientLookup));
    };
    h.describe = [](std::int64_t, std::int64_t) -> std::optional<ProcessInfo> { return std::nullopt; };
    h.owner = [](std::string_view, int, const Endpoint& local, std::int64_t) -> Result<std::int64_t> {
      if (auto ok = CheckLocalEnd(local); !ok) return Fail(ok.error());
      return std::int64_t{0};
    };
  }
  h.now = [] { return steady_clock::now(); };
  h.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  h.warn = [](std::string_view line) { log::Warn("{}", line); };
  return h;
}

void SetHooksForTesting(Hooks hooks) {
  auto& s = S();
  {
    std::lock_guard lock(s.hooks_mu);
    s.hooks = std::make_shared<const Hooks>(std::move(hooks));
  }
  for (auto& c : s.client_outcomes) c = 0;
  for (auto& w : s.client_warn) w.Reset();
  s.client_retried = 0;
  s.owner_shed = s.owner_incomplete = s.owner_ambiguous = 0;
  s.owner_warn_incomplete.Reset();
  s.owner_warn_ambiguous.Reset();
  s.client_hist.Reset();
  s.owner_hist.Reset();
}

std::pair<std::optional<ProcessInfo>, ClientOutcome> Lookup::ClientOf(std::string_view remote,
                                                                     const Endpoint& local) const {
  auto hooks = CurrentHooks();
  const Hooks& h = *hooks;
  auto parsed = ParseHostPort(remote);
  if (!parsed || parsed->second == 0) {
    CountClient(h, ClientOutcome::kNotTCP, std::nullopt);
    return {std::nullopt, ClientOutcome::kNotTCP};
  }
  auto& s = S();
  if (!s.client_slots.try_acquire() && !s.client_slots.try_acquire_for(kClientSlotWait)) {
    CountClient(h, ClientOutcome::kShed, std::nullopt);
    return {std::nullopt, ClientOutcome::kShed};
  }
  const std::string ip = netaddr::ToString(parsed->first);
  std::optional<Error> err;
  auto [outcome, pid] = Resolve(h, ip, parsed->second, local, self_, err);
  if (outcome == ClientOutcome::kAmbiguous) {
    s.client_retried.fetch_add(1);
    h.sleep(kClientRetryDelay);
    err.reset();
    std::tie(outcome, pid) = Resolve(h, ip, parsed->second, local, self_, err);
  }
  s.client_slots.release();
  if (outcome != ClientOutcome::kResolved) {
    CountClient(h, outcome, err);
    return {std::nullopt, outcome};
  }
  ProcessInfo info = h.describe(pid, self_).value_or(ProcessInfo{pid, "", ""});
  info.ProcessName = ClientLabel(info.ProcessName);
  info.ProcessPath = ClientLabel(info.ProcessPath);
  CountClient(h, outcome, std::nullopt);
  return {std::move(info), outcome};
}

Result<std::int64_t> Lookup::OwnerPIDByPort(std::string_view remote_host, int remote_port,
                                            const Endpoint& local) const {
  if (remote_port <= 0) return std::int64_t{0};
  auto hooks = CurrentHooks();
  const Hooks& h = *hooks;
  auto& s = S();
  if (!s.owner_slots.try_acquire()) {
    s.owner_shed.fetch_add(1);
    return Fail(Error(kErrOwnerLookupShed));
  }
  const auto start = h.now();
  auto r = h.owner(remote_host, remote_port, local, self_);
  s.owner_hist.Record(h.now() - start);
  s.owner_slots.release();
  if (r) return *r;
  if (Is(r.error(), kErrAmbiguousOwner)) {
    const auto n = s.owner_ambiguous.fetch_add(1) + 1;
    Warn(h, s.owner_warn_ambiguous, "ambiguous", n, r.error());
    return Fail(r.error());
  }
  // Any other cause is reported as an incomplete lookup, recognisable as such.
  Error e = Is(r.error(), kErrOwnerLookupIncomplete)
                ? r.error()
                : WrapAs(Error(kErrOwnerLookupIncomplete),
                         fmt::format("{}: {}", kErrOwnerLookupIncomplete.text, r.error().Text()));
  const auto n = s.owner_incomplete.fetch_add(1) + 1;
  Warn(h, s.owner_warn_incomplete, "incomplete", n, e);
  return Fail(e);
}

std::string ClientLabel(std::string_view text) {
  std::string out;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = DecodeRune(text, i);
    if (!cp) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (*cp == '\\' || *cp == U'\u2026' || textutil::IsHiddenOrControl(*cp)) {
      out += Escape(*cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
    if (out.size() > kLabelMax) return out.substr(0, cut) + "…";
    if (out.size() <= kLabelCut) cut = out.size();
  }
  return out;
}

}  // namespace tovra::pidlookup
