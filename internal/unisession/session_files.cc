// Claude Code's per-process session files under a user's home
// (~/.claude/sessions/<pid>.json): the harness session id, name, kind and
// working directory of a root, taken only from a file that belongs to the
// process's user and to this very process.
//
// The daemon reads these files in folders their users control, so nothing
// below the home folder is followed through a link: a link at the file
// itself is refused, a link on the way to it hides the file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "internal/drops/drops.h"
#include "internal/json/document.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/platform/known_folders.h"
#include "internal/rootread/rootread.h"
#include "internal/safeopen/file.h"
#include "internal/unisession/drop_reasons.h"
#include "internal/textfmt/quote.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {
namespace {

constexpr std::int64_t kSessionFileMaxBytes = 1 << 20;

std::vector<std::string> ListHomeFolders(const std::string& root) {
  std::vector<std::string> names;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "Shared") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

enum class OpenOutcome { kOpened, kAbsent, kRefused };

// Opens home/.claude/sessions/<name> with no link followed below home.
OpenOutcome OpenSessionFile(const std::string& path, safeopen::File& out) {
  const std::string sessions = paths::Dir(path);
  const std::string claude = paths::Dir(sessions);
  const std::string home = paths::Dir(claude);
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OpenOutcome::kAbsent;
  for (const std::string& comp : {paths::Base(claude), paths::Base(sessions)}) {
    const int next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return OpenOutcome::kAbsent;
    fd = next;
  }
  const std::string leaf = paths::Base(path);
  const int file = ::openat(fd, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  const int err = errno;
  if (file < 0) {
    // ELOOP: the leaf is a link. A FIFO without a writer opens fine here
    // (non-blocking) and is refused by type below.
    bool link = false;
    if (err == ELOOP) {
      struct stat st;
      link = ::fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }
    ::close(fd);
    return link ? OpenOutcome::kRefused : OpenOutcome::kAbsent;
  }
  ::close(fd);
  out = safeopen::File(file, path);
  return OpenOutcome::kOpened;
}

}  // namespace

std::vector<std::string> Tracker::SessionFilePaths(std::int64_t pid) {
  const std::string file = std::to_string(pid) + ".json";
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    p = paths::Clean(p);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0' && std::string_view(home) != "/") {
    add(paths::Join({home, ".claude", "sessions", file}));
  }
  // "/Users" on the Windows build is the profiles folder of the system
  // drive: the user-profiles stand-in here.
  const std::string root = cfg_.homes_root.empty() ? platform::UserProfilesFolder() : cfg_.homes_root;
  for (const std::string& name : ListHomeFolders(root)) add(paths::Join({root, name, ".claude", "sessions", file}));
  return out;
}

std::optional<Tracker::SessionFileRecord> Tracker::ReadClaudeSessionFile(std::int64_t pid, TimePoint start) {
  const std::optional<std::uint32_t> uid = inspector_.UID(pid);
  for (const std::string& path : SessionFilePaths(pid)) {
    const drops::Reason* refused = nullptr;
    std::optional<SessionFileRecord> rec;
    [&] {
      safeopen::File f;
      switch (OpenSessionFile(path, f)) {
        case OpenOutcome::kAbsent:
          return;
        case OpenOutcome::kRefused:
          refused = &DropReasons().malformed;
          return;
        case OpenOutcome::kOpened:
          break;
      }
      struct stat st;
      if (::fstat(f.fd(), &st) != 0) {
        refused = &DropReasons().malformed;
        return;
      }
      if (S_ISDIR(st.st_mode)) return;  // a folder counts as missing
      if (!S_ISREG(st.st_mode)) {
        refused = &DropReasons().malformed;
        return;
      }
      const std::optional<std::uint32_t> owner = inspector_.FileOwner(f.fd());
      if (!owner) {
        refused = &DropReasons().owner_unknown;
        return;
      }
      if (!uid) {
        refused = &DropReasons().process_uid_unknown;
        return;
      }
      if (*owner != *uid) {
        refused = &DropReasons().owner_mismatch;
        return;
      }
      if (start == TimePoint{}) {
        refused = &DropReasons().process_start_unknown;
        return;
      }
      const TimePoint mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime < start) {
        refused = &DropReasons().stale_before_process;
        return;
      }
      auto text = rootread::ReadBounded(f, kSessionFileMaxBytes);
      if (!text) {
        refused = &DropReasons().malformed;
        return;
      }
      auto doc = json::Parse(*text);
      if (!doc || !doc->Root().IsObject()) {
        refused = &DropReasons().malformed;
        return;
      }
      const json::Value root = doc->Root();
      std::optional<json::Value> named_pid = root.FindExact("pid");
      if (!named_pid || !named_pid->IsNumber()) {
        refused = &DropReasons().malformed;
        return;
      }
      auto n = named_pid->Int64();
      if (!n || *n != pid) {
        refused = &DropReasons().pid_mismatch;
        return;
      }
      auto text_of = [&](std::string_view key) -> std::string {
        std::optional<json::Value> v = root.FindExact(key);
        return v && v->IsString() ? std::string(v->String()) : std::string();
      };
      SessionFileRecord r;
      r.agent_session_id = text_of("sessionId");
      r.session_name = text_of("name");
      r.session_kind = text_of("kind");
      r.working_dir = text_of("cwd");
      if (r.working_dir == "/") r.working_dir.clear();
      rec = std::move(r);
    }();
    if (refused != nullptr) {
      drops::Record(*refused, "");
      log::Warn("unisession: session file {} refused for pid={}: {}", textfmt::QuoteText(path), pid,
                refused->Name());
      continue;
    }
    if (rec) return rec;
  }
  return std::nullopt;
}

void Tracker::ApplySessionFileLocked(Session& s, const SessionFileRecord& rec) {
  if (s.session_name.empty()) s.session_name = rec.session_name;
  if (s.session_kind.empty()) s.session_kind = rec.session_kind;
  if (s.working_dir.empty() && !rec.working_dir.empty()) s.working_dir = rec.working_dir;
  if (!rec.agent_session_id.empty()) BindSessionFileLocked(s.root_pid, rec.agent_session_id);
}

void Tracker::BindSessionFileLocked(std::int64_t root, const std::string& id) {
  const HarnessBinding b = RecordHarnessLocked(id, root, root, /*orphaned=*/false);
  switch (b) {
    case HarnessBinding::kBound:
    case HarnessBinding::kAlreadyBound:
      return;
    case HarnessBinding::kShared: {
      drops::Record(DropReasons().binding_shared, "");
      log::Info("unisession: session file for pid={} names harness session {}, which another live session also declares",
                root, textfmt::QuoteText(id));
      // A file cannot settle whose id it is: the root keeps none from it.
      auto decls = harness_by_root_.find(root);
      if (decls != harness_by_root_.end()) {
        std::erase_if(decls->second, [&](const HarnessDecl& d) { return d.id == id; });
        if (decls->second.empty()) harness_by_root_.erase(decls);
      }
      UnlinkRootFromIDLocked(id, root);
      if (!harness_by_root_.contains(root)) {
        if (auto bi = harness_binder_root_.find(root); bi != harness_binder_root_.end() && bi->second == root) {
          harness_binder_root_.erase(bi);
        }
      }
      FixAgentSessionIDLocked(root);
      return;
    }
    default:
      break;
  }
  const std::string word(BindingWord(b));
  drops::Record(DropReasons().binding_refused.Named("binding_" + word), "");
  log::Warn("unisession: session file for pid={} names harness session {}; binding refused: {}", root,
            textfmt::QuoteText(id), word);
}

}  // namespace tovra::unisession
