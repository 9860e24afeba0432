// The resolver of the cloud transport: a host name is asked of the system's
// resolver first, then of public DNS resolvers through our own DNS client
// (c-ares, one server per lookup, UDP only), and last answered from a cache
// of earlier answers that survives restarts ("dns-cache.json"). TLS still
// verifies the URL's host, whatever source an address came from.
//
// The cache holds at most kMaxCachedHosts hosts of kMaxCachedAddrs addresses
// (the oldest success goes first), since object-storage hosts come from
// answers; its file is read link-safely under 1 MiB and written through the
// atomic writer, and its folder is never created.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/task/context.h"

namespace tovra::cloud {

inline constexpr std::string_view kDNSCacheFile = "dns-cache.json";
inline constexpr std::string_view kDefaultDNSCacheDir = "/var/lib/tovra";
inline constexpr std::chrono::milliseconds kLookupStepTimeout{3000};
inline constexpr std::chrono::hours kCacheEntryLifetime{24 * 30};
inline constexpr std::chrono::hours kCacheSaveEvery{1};
inline constexpr std::size_t kMaxCachedHosts = 256;
inline constexpr std::size_t kMaxCachedAddrs = 32;
inline constexpr std::int64_t kMaxDNSCacheFileBytes = 1 << 20;

// The four public resolvers, in the order they are asked.
const std::vector<std::string>& DefaultPublicResolvers();

// The system's lookup of a host (IPv4 and IPv6), bounded by timeout.
using SystemLookup = std::function<Result<std::vector<std::string>>(std::string_view host,
                                                                    std::chrono::milliseconds timeout,
                                                                    std::stop_token stop)>;
// A lookup asked of one DNS server ("ip:port") only.
using ServerLookup = std::function<Result<std::vector<std::string>>(
    std::string_view server, std::string_view host, std::chrono::milliseconds timeout, std::stop_token stop)>;

// getaddrinfo on a task of its own, abandoned at the time-out.
Result<std::vector<std::string>> SystemResolverLookup(std::string_view host, std::chrono::milliseconds timeout,
                                                      std::stop_token stop);
// Our own DNS client (c-ares): A and AAAA over UDP to that server only; an
// answer whose id or question does not match the query is ignored.
Result<std::vector<std::string>> DNSServerLookup(std::string_view server, std::string_view host,
                                                 std::chrono::milliseconds timeout, std::stop_token stop);

struct ResolverOptions {
  std::string cache_dir{kDefaultDNSCacheDir};
  std::vector<std::string> public_resolvers = DefaultPublicResolvers();
  SystemLookup system;  // null: SystemResolverLookup
  ServerLookup server;  // null: DNSServerLookup
  clock::Clock* clock = nullptr;  // null: the system clock
};

struct CacheEntry {
  std::vector<std::string> ips;
  std::chrono::system_clock::time_point last_success;
};

class ResilientResolver {
 public:
  // Loads the cache file at once.
  explicit ResilientResolver(ResolverOptions options = {});
  ~ResilientResolver();
  ResilientResolver(const ResilientResolver&) = delete;
  ResilientResolver& operator=(const ResilientResolver&) = delete;

  // Sources: "system", "public:<server>", "cache". An IP literal is answered
  // with itself (source "literal") and never reaches a resolver. Fails with
  // "resolve %s: system, public, and cache all failed".
  Result<httpclient::Resolved> Resolve(std::string_view host, std::stop_token stop = {});
  // A connection was made with these addresses: an answer that did not come
  // from the system is saved at once.
  void Connected(std::string_view host, const httpclient::Resolved& resolved);

  void UpdateCache(std::string_view host, std::vector<std::string> ips);
  void LoadCache();
  void SaveCache();
  std::string CachePath() const;
  // Saves hourly and once more when ctx ends (or the resolver goes).
  void StartCachePersister(const task::Context& ctx);

  std::map<std::string, CacheEntry> CacheSnapshot() const;

 private:
  ResolverOptions opts_;
  clock::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, CacheEntry> cache_;
  bool dirty_ = false;
  std::mutex save_mu_;  // the file writes of two saves never interleave
  std::mutex persist_mu_;
  std::vector<std::jthread> persisters_;
};

}  // namespace tovra::cloud
