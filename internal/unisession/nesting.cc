// Nested-harness links: a new root session whose process descends, through
// an unbroken chain of the same user's processes, from the root of a live
// session is linked to that parent session with a label of what spawned it.
#include "internal/unisession/nesting.h"

#include <algorithm>

#include "internal/drops/drops.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"
#include "internal/textfmt/utf8.h"
#include "internal/unisession/drop_reasons.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

constexpr std::size_t kMaxHops = 16;
constexpr std::size_t kBoundedNameBytes = 64;

std::int64_t Micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

bool Printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xFFFD) return false;
  // Format characters and separators other than the space are not shown.
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
      r == 0xFEFF || r == 0x00AD) {
    return false;
  }
  return true;
}

}  // namespace

std::string BoundedName(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const textfmt::DecodedRune d = textfmt::DecodeRune(text);
    std::string piece;
    if (!d.valid || !Printable(d.rune) || textfmt::IsSpaceRune(d.rune)) {
      piece = "_";
    } else {
      piece = std::string(text.substr(0, d.size));
    }
    if (out.size() + piece.size() > kBoundedNameBytes) break;
    out += piece;
    text.remove_prefix(d.size == 0 ? 1 : d.size);
  }
  return out.empty() ? "unknown" : out;
}

bool IsHookScriptPath(std::string_view path) {
  if (path.empty() || path.back() == '/') return false;
  if (path.find("/.claude/hooks/") != std::string_view::npos) return true;
  static constexpr std::string_view kPlugins = "/.claude/plugins/";
  const std::size_t at = path.find(kPlugins);
  return at != std::string_view::npos && path.substr(at + kPlugins.size()).find("/hooks/") != std::string_view::npos;
}

std::string HookScriptIn(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    std::string_view rest = arg;
    while (true) {
      rest = textfmt::TrimSpace(rest);
      if (rest.empty()) break;
      std::size_t end = 0;
      while (end < rest.size() && std::string_view(" \t\n\v\f\r").find(rest[end]) == std::string_view::npos) ++end;
      const std::string_view token = rest.substr(0, end);
      if (IsHookScriptPath(token)) return std::string(token);
      rest.remove_prefix(end);
    }
  }
  return "";
}

bool IsShellName(std::string_view name) {
  static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "csh", "tcsh", "fish"};
  return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

std::string Tracker::ClassifySpawner(std::optional<std::uint32_t> child_uid, std::int64_t parent_pid,
                                     const std::string& child_exe) {
  if (parent_pid <= 1) return "unknown";
  std::optional<CommandLine> cl = inspector_.ReadCommandLine(parent_pid);
  if (!cl) return "unknown";
  const std::vector<std::string> args(cl->argv.size() > 1 ? cl->argv.begin() + 1 : cl->argv.end(), cl->argv.end());
  if (const std::string script = HookScriptIn(args); !script.empty()) {
    const std::optional<std::uint32_t> owner = child_uid ? inspector_.PathOwner(script) : std::nullopt;
    if (child_uid && owner && *owner == *child_uid) return "hook:" + BoundedName(paths::Base(script));
    drops::Record(DropReasons().spawned_by_unverified, "");
    log::Info("unisession: parent pid={} claims hook script {} not found or not owned by uid {}; labelling by executable",
              parent_pid, textfmt::QuoteText(BoundedName(paths::Base(script))),
              child_uid.value_or(0));
  }
  std::string name = cl->exe;
  if (name.empty() && !cl->argv.empty()) name = cl->argv.front();
  std::string base = name.empty() ? "" : paths::Base(name);
  if (!base.empty() && base.front() == '-') base.erase(0, 1);
  if (base.empty() || base == "." || base == "/") return "unknown";
  if (IsShellName(base)) return "shell";
  if (child_exe.find("claude_agent_sdk/_bundled/") != std::string::npos) return "sdk";
  return "process:" + BoundedName(base);
}

Tracker::AncestryProbe Tracker::ProbeAncestry(const AgentInfo& info) {
  AncestryProbe p;
  p.parent_pid = info.ppid >= 1 ? info.ppid : inspector_.ParentPID(info.pid);
  p.child_start_us = info.start_time_us != 0 ? std::optional<std::int64_t>(info.start_time_us)
                                             : inspector_.StartUnixMicro(info.pid);
  p.child_uid = inspector_.UID(info.pid);
  p.spawned_by = ClassifySpawner(p.child_uid, p.parent_pid, info.binary_path);
  auto hop_of = [&](std::int64_t pid) {
    return AncestorHop{pid, inspector_.Alive(pid), inspector_.UID(pid), inspector_.StartUnixMicro(pid)};
  };
  std::int64_t cur = p.parent_pid;
  while (cur > 1) {
    if (p.chain.size() >= kMaxHops) {
      p.walk_failed = true;
      break;
    }
    p.chain.push_back(hop_of(cur));
    const std::int64_t up = inspector_.ParentPID(cur);
    if (up == 0) {
      p.walk_failed = !p.chain.back().alive;
      break;
    }
    if (up == cur) {
      p.walk_failed = true;
      break;
    }
    cur = up;
  }
  {
    std::shared_lock lock(mu_);
    p.es_root = ESFallbackRootLocked(info.pid, p.chain);
  }
  if (p.es_root != 0) p.es_root_hop = hop_of(p.es_root);
  return p;
}

std::int64_t Tracker::ESFallbackRootLocked(std::int64_t pid, const std::vector<AncestorHop>& chain) const {
  if (auto it = by_child_.find(pid); it != by_child_.end()) return it->second;
  for (const AncestorHop& h : chain) {
    if (auto it = by_child_.find(h.pid); it != by_child_.end()) return it->second;
  }
  return 0;
}

void Tracker::LinkNestedLocked(Session& s, const AncestryProbe& probe) {
  const AncestorHop* parent_hop = nullptr;
  std::int64_t parent_root = 0;
  int hop_index = -1;
  for (std::size_t i = 0; i < probe.chain.size(); ++i) {
    const std::int64_t pid = probe.chain[i].pid;
    if (IsProtectedPID(pid)) continue;
    if (by_root_.contains(pid)) {
      parent_hop = &probe.chain[i];
      parent_root = pid;
      hop_index = static_cast<int>(i);
      break;
    }
  }
  bool es_vanished = false;
  if (parent_hop == nullptr && probe.es_root != 0) {
    const std::int64_t now_root = ESFallbackRootLocked(s.root_pid, probe.chain);
    if (now_root == probe.es_root && by_root_.contains(now_root) && !IsProtectedPID(now_root)) {
      parent_hop = &probe.es_root_hop;
      parent_root = now_root;
    } else {
      es_vanished = true;
    }
  }
  // A pid that becomes a root is no longer anybody's child.
  if (auto it = by_child_.find(s.root_pid); it != by_child_.end()) {
    if (Session* old = LiveLocked(it->second)) old->child_pids.erase(s.root_pid);
    by_child_.erase(it);
  }
  if (parent_hop == nullptr) {
    if (probe.walk_failed || es_vanished) {
      drops::Record(DropReasons().walk_failed, "");
      if (es_vanished) {
        log::Info("unisession: nested harness pid={}: ES-mapped ancestor pid={} left the live maps before commit; "
                  "kept as root",
                  s.root_pid, probe.es_root);
      }
    } else {
      drops::Record(DropReasons().orphan_root, "");
    }
    return;
  }
  const Session& parent = by_root_.at(parent_root);
  const drops::Reason* refused = nullptr;
  const auto& R = DropReasons();
  if (!parent_hop->alive) {
    refused = &R.refused_ancestor_not_live;
  } else if (!parent_hop->start_us) {
    refused = &R.refused_ancestor_start_unknown;
  } else if (!probe.child_uid || !parent_hop->uid) {
    refused = &R.refused_uid_unknown;
  } else if (*probe.child_uid != *parent_hop->uid) {
    refused = &R.refused_uid_mismatch;
  } else if (Micros(parent.started_at) != *parent_hop->start_us) {
    refused = &R.refused_ancestor_recycled;
  } else if (!probe.child_start_us) {
    refused = &R.refused_hop_start_unknown;
  } else {
    std::int64_t prev = *probe.child_start_us;
    const std::size_t n = hop_index >= 0 ? static_cast<std::size_t>(hop_index) : probe.chain.size();
    for (std::size_t i = 0; i < n && refused == nullptr; ++i) {
      const AncestorHop& h = probe.chain[i];
      if (!h.start_us) {
        refused = &R.refused_hop_start_unknown;
      } else if (*h.start_us > prev) {
        refused = &R.refused_hop_recycled;
      } else {
        prev = *h.start_us;
      }
    }
    if (refused == nullptr && *parent_hop->start_us > prev) refused = &R.refused_hop_recycled;
  }
  if (refused != nullptr) {
    drops::Record(*refused, "");
    if (refused == &R.refused_ancestor_not_live) {
      log::Info("unisession: nested harness pid={} NOT linked to ancestor pid={} local_id={}: {}", s.root_pid,
                parent_root, parent.id, refused->Name());
    } else {
      log::Warn("unisession: nested harness pid={} NOT linked to ancestor pid={} local_id={}: {}", s.root_pid,
                parent_root, parent.id, refused->Name());
    }
    return;
  }
  s.parent_session_id = parent.id;
  s.parent_root_pid = parent_root;
  s.spawned_by = probe.spawned_by;
  drops::Record(R.linked, "");
  log::Info("unisession: nested harness pid={} local_id={} linked to parent pid={} local_id={} spawned_by={} hops={} "
            "via_es={}",
            s.root_pid, s.id, parent_root, parent.id, s.spawned_by, hop_index >= 0 ? hop_index + 1 : 0,
            hop_index >= 0 ? "false" : "true");
}

}  // namespace tovra::unisession
