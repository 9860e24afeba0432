// Naming the agent product ("platform") behind a proxied request from
// independent signals, each with its own confidence: the client process, the
// destination host, vendor headers, the system prompt, the User-Agent and the
// wire protocol. One Detector serves every connection at once; a ConnMemory
// belongs to one connection and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovra::agentdetect {

struct Detection {
  std::string platform;
  double confidence = 0;
  std::vector<std::string> sources;
  std::string process_path;
  std::int64_t pid = 0;
};

// A request's headers as received: names in any case, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct DetectParams {
  std::string user_agent;
  const Headers* headers = nullptr;  // may be absent
  std::string body_preview;
  std::string system_prompt;
  std::string process_name;
  std::string process_path;
  std::int64_t pid = 0;
  std::string domain;
};

// The last specific answer on one client connection.
struct ConnMemory {
  Detection last;
  bool set = false;
};

// A map that is emptied whole when a store finds it full, so it never holds
// more than kMaxEntries entries.
template <class K, class V, class Hash = std::hash<K>>
class BoundedMap {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  std::optional<V> Get(const K& k) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const K& k, V v) {
    std::unique_lock lock(mu_);
    if (m_.size() >= kMaxEntries) m_ = {};
    if (m_.empty()) m_.reserve(64);
    m_.insert_or_assign(k, std::move(v));
  }
  std::size_t Size() const {
    std::shared_lock lock(mu_);
    return m_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> m_;
};

class Detector {
 public:
  Detector() = default;
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  Detection Detect(const DetectParams& p);
  // Detect, falling back on the connection's last answer when this request
  // carries no signal; a specific answer is remembered. memory may be null.
  Detection DetectOnConn(ConnMemory* memory, const DetectParams& p);

  // Entries in the prompt cache and in the process cache.
  std::pair<std::size_t, std::size_t> CacheStats() const;

 private:
  struct ProcKey {
    std::int64_t pid;
    std::string name, path;
    bool operator==(const ProcKey&) const = default;
  };
  struct ProcKeyHash {
    std::size_t operator()(const ProcKey& k) const;
  };
  struct PromptVerdict {
    std::string platform;
    double confidence = 0;
    std::string source;
  };

  std::optional<std::string> FromProcess(const DetectParams& p);
  std::optional<PromptVerdict> FromPrompt(std::string_view prompt);

  BoundedMap<std::uint64_t, PromptVerdict> prompt_cache_;
  BoundedMap<ProcKey, std::string, ProcKeyHash> proc_cache_;
};

// Whether a platform name names one agent product (21 names).
bool IsSpecificPlatform(std::string_view name);

// The 64-bit FNV-1a hash of text.
std::uint64_t FNV1a64(std::string_view text);

}  // namespace tovra::agentdetect
