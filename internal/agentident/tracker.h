// The identified agent trees: adopted when one of their processes talks to a
// model host, promoted to "hooked" by hook frames that pass every identity
// test, dropped when their root is gone. Every table is bounded so a flood
// of unidentifiable contacts cannot grow memory, and every outcome counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agentident/hosts.h"
#include "internal/agentident/roles.h"

namespace tovra::agentident {

using TimePoint = std::chrono::system_clock::time_point;

struct Contact {
  std::int64_t PID = 0;
  std::int32_t PIDVersion = 0;
  std::string Host;
  int Port = 0;
  std::string Lane;
  std::string Attribution;
  TimePoint At{};  // zero: now
};

struct Adoption {
  TreeKey Key;
  Proc Root;
  Role RootRole;
  std::int64_t TalkerPID = 0;
  std::int32_t TalkerPIDVer = 0;
  std::string Host;
  std::string Provider;
  std::string Lane;
  std::string Attribution;
  AgentLabel Label;
  std::string Tier;
  bool BoundaryTalker = false;
  TimePoint AdoptedAt{};
  TimePoint LastContact{};
  std::int64_t Contacts = 0;
  std::uint64_t HookFrames = 0;
  TimePoint LastHookFrame{};
};

struct Exclusion {
  std::int64_t RootPID = 0;
  std::string Exe, TeamID, SigningID, Host, Reason;
  TimePoint LastAt{};
  std::uint64_t Hits = 0;
};

struct HookFrame {
  std::string DeclaredPlatform;
  bool Vouched = false;
  Proc Anchor;
  Proc Sender;
  std::vector<Proc> Via;
  bool ManagedHook = false;
};

struct HookFrameTree {
  TreeKey Tree;
  bool FirstFrame = false;
  std::string Platform;
};

struct PromoteResult {
  std::string tier;     // empty when untracked
  std::string refusal;  // empty when promoted or already hooked
  HookFrameTree tree;
};

std::string HookTierTest(const HookFrame& f, const AgentLabel& label, const Settings& settings = {});
std::string HookSenderTest(const HookFrame& f, const Settings& settings = {});

class Tracker {
 public:
  static constexpr std::size_t kMaxTrees = 512;
  static constexpr std::size_t kMaxNegative = 1024;
  static constexpr auto kNegativeTTL = std::chrono::seconds(60);
  static constexpr std::size_t kMaxExclusions = 32;

  Tracker(std::shared_ptr<const ProcSource> src, std::function<void(const Adoption&)> on_adopt,
          std::function<TimePoint()> now = nullptr, Settings settings = {});

  std::pair<Adoption, std::string> ObserveContact(const Contact& c);
  PromoteResult PromoteHookedFrame(std::int64_t pid, const HookFrame& f);
  std::pair<std::string, std::string> PromoteHooked(std::int64_t pid, const HookFrame& f);
  void CountHookFrameOffTree(std::string_view reason);
  void Exited(std::int64_t pid);
  std::vector<Adoption> Reap();
  void Forget(const TreeKey& key);
  std::vector<Adoption> Snapshot() const;
  std::vector<Exclusion> Exclusions() const;
  std::map<std::string, std::uint64_t> Counters() const;

 private:
  struct PidRef {
    TreeKey key;
    std::int64_t startUs = 0;
  };
  struct NegKey {
    std::int64_t pid;
    bool chat;
    auto operator<=>(const NegKey&) const = default;
  };
  struct NegEntry {
    std::int64_t startUs;
    TimePoint until;
    std::string outcome;
  };
  struct KeyLess {
    bool operator()(const TreeKey& a, const TreeKey& b) const {
      return std::tie(a.RootPID, a.RootStartUs) < std::tie(b.RootPID, b.RootStartUs);
    }
  };

  std::optional<std::int64_t> StartUsOf(std::int64_t pid) const;
  bool Alive(std::int64_t pid, std::int64_t start) const;
  void DropTreeLocked(const TreeKey& key);
  bool StillSameLocked(const Adoption& a);
  bool SamePIDLocked(std::int64_t pid, std::int64_t start);
  void NoteExcludedLocked(const Proc& root, const std::string& host, const std::string& reason, TimePoint at);
  std::vector<Adoption> ReapLocked();
  void Count(const std::string& name) { ++counts_[name]; }

  mutable std::mutex mu_;
  std::shared_ptr<const ProcSource> src_;
  std::function<TimePoint()> now_;
  Settings settings_;
  std::map<TreeKey, std::shared_ptr<Adoption>, KeyLess> trees_;
  std::map<std::int64_t, PidRef> by_pid_;
  std::map<std::string, std::uint64_t> counts_;
  std::map<NegKey, NegEntry> negative_;
  std::vector<Exclusion> excluded_;
  std::function<void(const Adoption&)> on_adopt_;
};

}  // namespace tovra::agentident
