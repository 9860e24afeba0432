#include "internal/cloud/resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

bool IsIPLiteral(std::string_view host) {
  unsigned char buf[16];
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

void AppendUnique(std::vector<std::string>& out, std::string addr) {
  if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
}

std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// "1.1.1.1:53" as c-ares reads a server list; an IPv6 server in brackets.
std::string AresServer(std::string_view server) { return std::string(server); }

}  // namespace

const std::vector<std::string>& DefaultPublicResolvers() {
  static const std::vector<std::string> servers = {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"};
  return servers;
}

Result<std::vector<std::string>> SystemResolverLookup(std::string_view host, std::chrono::milliseconds timeout,
                                                      std::stop_token stop) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> addrs;
  };
  auto st = std::make_shared<State>();
  std::thread([st, h = std::string(host)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
    std::vector<std::string> addrs;
    if (rc == 0) {
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) AppendUnique(addrs, AddrText(a->ai_addr));
      freeaddrinfo(res);
    }
    std::lock_guard lock(st->mu);
    st->done = true;
    st->rc = rc;
    st->addrs = std::move(addrs);
    st->cv.notify_all();
  }).detach();
  std::unique_lock lock(st->mu);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!st->done) {
    if (stop.stop_requested()) return Fail(Error(kErrCanceled));
    if (st->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return Fail(Errorf("lookup {}: i/o timeout", host));
    }
  }
  if (st->rc != 0) return Fail(Errorf("lookup {}: {}", host, gai_strerror(st->rc)));
  return st->addrs;
}

Result<std::vector<std::string>> DNSServerLookup(std::string_view server, std::string_view host,
                                                 std::chrono::milliseconds timeout, std::stop_token stop) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options o{};
  o.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  o.timeout = static_cast<int>(timeout.count());
  o.tries = 1;
  char lookups[] = "b";  // DNS only: never the hosts file
  o.lookups = lookups;
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &o, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) !=
      ARES_SUCCESS) {
    return Fail(Errorf("lookup {} on {}: cannot start the DNS client", host, server));
  }
  if (ares_set_servers_ports_csv(ch, AresServer(server).c_str()) != ARES_SUCCESS) {
    ares_destroy(ch);
    return Fail(Errorf("lookup {} on {}: bad server address", host, server));
  }
  struct Answer {
    bool done = false;
    int status = ARES_ETIMEOUT;
    std::vector<std::string> addrs;
  } answer;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;  // sorting would probe the answers with sockets of its own
  const std::string name(host);
  ares_getaddrinfo(
      ch, name.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) {
        auto* a = static_cast<Answer*>(arg);
        a->done = true;
        a->status = status;
        if (status == ARES_SUCCESS && res != nullptr) {
          for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
            AppendUnique(a->addrs, AddrText(n->ai_addr));
          }
        }
        if (res != nullptr) ares_freeaddrinfo(res);
      },
      &answer);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!answer.done) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds.push_back(pollfd{socks[i], ev, 0});
    }
    if (fds.empty()) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      if (!answer.done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    (void)poll(fds.data(), fds.size(), 50);
    bool any = false;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      any = true;
      ares_process_fd(ch, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  }
  ares_destroy(ch);
  if (!answer.done || answer.status == ARES_ETIMEOUT) return Fail(Errorf("lookup {} on {}: i/o timeout", host, server));
  if (answer.status != ARES_SUCCESS) {
    return Fail(Errorf("lookup {} on {}: {}", host, server, ares_strerror(answer.status)));
  }
  if (answer.addrs.empty()) return Fail(Errorf("lookup {} on {}: no such host", host, server));
  return answer.addrs;
}

ResilientResolver::ResilientResolver(ResolverOptions options)
    : opts_(std::move(options)), clock_(opts_.clock != nullptr ? opts_.clock : &clock::System()) {
  if (!opts_.system) opts_.system = SystemResolverLookup;
  if (!opts_.server) opts_.server = DNSServerLookup;
  LoadCache();
}

ResilientResolver::~ResilientResolver() {
  std::lock_guard lock(persist_mu_);
  persisters_.clear();  // requests stop and joins; each saves once more
}

std::string ResilientResolver::CachePath() const { return paths::Join({opts_.cache_dir, kDNSCacheFile}); }

Result<httpclient::Resolved> ResilientResolver::Resolve(std::string_view host, std::stop_token stop) {
  if (IsIPLiteral(host)) return httpclient::Resolved{{std::string(host)}, "literal"};
  if (auto addrs = opts_.system(host, kLookupStepTimeout, stop); addrs && !addrs->empty()) {
    UpdateCache(host, *addrs);
    return httpclient::Resolved{std::move(*addrs), "system"};
  }
  for (const std::string& server : opts_.public_resolvers) {
    if (stop.stop_requested()) break;
    if (auto addrs = opts_.server(server, host, kLookupStepTimeout, stop); addrs && !addrs->empty()) {
      UpdateCache(host, *addrs);
      return httpclient::Resolved{std::move(*addrs), "public:" + server};
    }
  }
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(std::string(host));
    if (it != cache_.end() && !it->second.ips.empty() &&
        clock_->Now().wall - it->second.last_success < kCacheEntryLifetime) {
      return httpclient::Resolved{it->second.ips, "cache"};
    }
  }
  return Fail(Errorf("resolve {}: system, public, and cache all failed", host));
}

void ResilientResolver::Connected(std::string_view, const httpclient::Resolved& resolved) {
  if (resolved.source != "system" && resolved.source != "literal") SaveCache();
}

void ResilientResolver::UpdateCache(std::string_view host, std::vector<std::string> ips) {
  if (ips.size() > kMaxCachedAddrs) ips.resize(kMaxCachedAddrs);
  const auto now = clock_->Now().wall;
  std::unique_lock lock(mu_);
  cache_[std::string(host)] = CacheEntry{std::move(ips), now};
  while (cache_.size() > kMaxCachedHosts) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.last_success < b.second.last_success;
    });
    cache_.erase(oldest);
  }
  dirty_ = true;
}

void ResilientResolver::LoadCache() {
  auto text = safeopen::ReadFileNoFollow(paths::Clean(CachePath()), kMaxDNSCacheFileBytes);
  if (!text) return;
  auto doc = json::Parse(*text);
  if (!doc || !doc->Root().IsObject()) return;
  std::map<std::string, CacheEntry> loaded;
  for (const json::Member m : doc->Root().Members()) {
    const json::Value v = m.value;
    if (v.IsNull()) {
      loaded[std::string(m.key)] = CacheEntry{};
      continue;
    }
    if (!v.IsObject()) return;
    CacheEntry e;
    if (auto ips = v.Find("ips")) {
      if (!ips->IsNull()) {
        if (!ips->IsArray()) return;
        for (const json::Value ip : ips->Elements()) {
          if (!ip.IsString()) return;
          if (e.ips.size() < kMaxCachedAddrs) e.ips.emplace_back(ip.String());
        }
      }
    }
    if (auto at = v.Find("last_success"); at && !at->IsNull()) {
      if (!at->IsString()) return;
      auto t = textfmt::ParseRFC3339(at->String());
      if (!t) return;
      e.last_success = *t;
    }
    loaded[std::string(m.key)] = std::move(e);
  }
  const auto now = clock_->Now().wall;
  std::vector<std::pair<std::string, CacheEntry>> fresh;
  for (auto& [host, e] : loaded) {
    if (now - e.last_success < kCacheEntryLifetime) fresh.emplace_back(host, std::move(e));
  }
  // The newest successes when the file holds more hosts than the cache may.
  std::sort(fresh.begin(), fresh.end(),
            [](const auto& a, const auto& b) { return a.second.last_success > b.second.last_success; });
  if (fresh.size() > kMaxCachedHosts) fresh.resize(kMaxCachedHosts);
  std::unique_lock lock(mu_);
  for (auto& [host, e] : fresh) cache_[host] = std::move(e);
  while (cache_.size() > kMaxCachedHosts) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.last_success < b.second.last_success;
    });
    cache_.erase(oldest);
  }
}

void ResilientResolver::SaveCache() {
  std::map<std::string, CacheEntry> copy;
  {
    std::unique_lock lock(mu_);
    if (!dirty_) return;
    copy = cache_;
    dirty_ = false;
  }
  json::WriterOptions wo;
  wo.indented = true;
  wo.indent = "  ";
  json::Writer w(wo);
  w.BeginObject();
  for (const auto& [host, e] : copy) {
    w.Key(host);
    w.BeginObject();
    w.Key("ips");
    if (e.ips.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const std::string& ip : e.ips) w.String(ip);
      w.EndArray();
    }
    w.StringField("last_success", textfmt::FormatRFC3339Nano(e.last_success));
    w.EndObject();
  }
  w.EndObject();
  auto bytes = w.Finish();
  if (!bytes) return;
  std::lock_guard save(save_mu_);
  // The folder is never created: where it is missing the cache lives in
  // memory only.
  struct stat st {};
  if (lstat(opts_.cache_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  (void)safewrite::WriteFileAtomic(CachePath(), *bytes, 0600);
}

void ResilientResolver::StartCachePersister(const task::Context& ctx) {
  std::lock_guard lock(persist_mu_);
  persisters_.emplace_back([this, ctx](std::stop_token own) {
    const task::Context run = task::WithStopToken(ctx, own);
    while (task::SleepFor(run, kCacheSaveEvery)) SaveCache();
    SaveCache();
  });
}

std::map<std::string, CacheEntry> ResilientResolver::CacheSnapshot() const {
  std::shared_lock lock(mu_);
  return cache_;
}

}  // namespace tovra::cloud
