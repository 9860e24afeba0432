#include "internal/progres/resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include <utf8proc.h>

#include "internal/inferpaths/program_words.h"
#include "internal/paths/filepath.h"
#include "internal/textfmt/fold.h"

namespace tovra::progres {

namespace {

bool HasSeparator(std::string_view s) { return s.find_first_of("/\\") != std::string_view::npos; }

std::string Fold(std::string_view name, bool fold) {
  if (!fold) return std::string(name);
  std::string out = textfmt::LowerUnicode(name);
  if (out.size() >= 4 && out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

bool ExecutableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> DefaultFind(std::string_view name) {
  const char* path = std::getenv("PATH");
  return FindOnPath(name, path == nullptr ? std::string_view() : std::string_view(path));
}

std::optional<std::string> DefaultRealPath(std::string_view path) {
  char buf[PATH_MAX];
  const std::string p(path);
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The lookup target of a program word: the path or bare name the launcher
// would search; empty when the word is not resolved.
std::string TargetOf(const inferpaths::ProgramWord& w, const Options& o) {
  std::string target;
  if (HasSeparator(w.text)) {
    if (paths::IsAbs(w.text)) {
      target = w.text;
    } else {
      if (w.after_cd || !paths::IsAbs(o.cwd)) return {};
      target = paths::Join({o.cwd, w.text});
    }
  } else {
    if (w.after_path_change) return {};
    target = w.text;
  }
  return target;
}

// The default lookups of one resolution, with the answers of DefaultFind and
// DefaultRealPath but fewer file-system calls: PATH is split once, and a
// found file that is no link has as its real path its directory's real path
// and its name, each directory resolved once (realpath(3) reads every
// component of every path it is given).
class PathSearch {
 public:
  PathSearch() {
    const char* p = std::getenv("PATH");
    if (p != nullptr) list_ = p;
  }

  std::optional<std::string> Find(std::string_view name) {
    last_dir_ = kNone;
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
      return FindOnPath(name, list_);
    }
    if (!split_) Split();
    std::string& p = probe_;
    for (std::size_t i = 0; i < dirs_.size(); ++i) {
      // The name is one plain element, so the directory's clean form, a
      // slash and the name are what Join would give, without cleaning each
      // probe again.
      p.assign(dirs_[i].clean);
      if (p != "/") p += '/';
      p.append(name);
      struct stat st{};
      if (::fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool link = S_ISLNK(st.st_mode);
      if (link && ::stat(p.c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) != 0) continue;
      last_dir_ = i;
      last_link_ = link;
      last_found_ = p;
      return p;
    }
    return std::nullopt;
  }

  std::optional<std::string> RealPath(const std::string& path) {
    if (last_dir_ == kNone || last_link_ || path != last_found_) return DefaultRealPath(path);
    Dir& d = dirs_[last_dir_];
    if (!d.real_done) {
      d.real_done = true;
      d.real = DefaultRealPath(d.clean);
    }
    if (!d.real) return DefaultRealPath(path);
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    std::string real = *d.real;
    if (real != "/") real += '/';
    real += name;
    // realpath(3) refuses a result of PATH_MAX bytes or more.
    if (real.size() >= PATH_MAX) return DefaultRealPath(path);
    return real;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Dir {
    std::string_view raw;  // as listed in PATH
    std::string clean;     // the directory part of the paths DefaultFind tests
    bool real_done = false;
    std::optional<std::string> real;
  };

  // The same entries FindOnPath searches, in its order.
  void Split() {
    split_ = true;
    std::string_view rest = list_;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (paths::IsAbs(dir) &&
          std::find_if(dirs_.begin(), dirs_.end(), [&](const Dir& d) { return d.raw == dir; }) == dirs_.end()) {
        dirs_.push_back({dir, paths::Clean(dir)});
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }

  std::string_view list_;
  bool split_ = false;
  std::vector<Dir> dirs_;
  std::size_t last_dir_ = kNone;
  bool last_link_ = false;
  std::string last_found_;
  std::string probe_;
};

// The two lookups of a resolution: the caller's, else the defaults.
struct Lookups {
  const Options& o;
  std::optional<PathSearch> search;

  explicit Lookups(const Options& options) : o(options) {
    if (!o.find_program && !o.real_path) search.emplace();
  }
  std::optional<std::string> Find(std::string_view name) {
    if (search) return search->Find(name);
    return o.find_program ? o.find_program(name) : DefaultFind(name);
  }
  std::optional<std::string> RealPath(const std::string& path) {
    if (search) return search->RealPath(path);
    return o.real_path ? o.real_path(path) : DefaultRealPath(path);
  }
};

std::optional<std::string> ResolveTarget(const std::string& target, Lookups& lookups) {
  auto found = lookups.Find(target);
  if (!found || found->empty()) return std::nullopt;
  auto real = lookups.RealPath(*found);
  if (!real || real->empty()) return std::nullopt;
  return real;
}

bool SetsPath(const hookwire::CommandWord& cw) {
  for (const std::string& e : cw.env) {
    if (e.size() >= 5 && e.starts_with("PATH=")) return true;
  }
  return false;
}

// The first unused command word whose program is typed, searched from the
// cursor to the end and then from the start.
std::optional<std::size_t> AlignWord(std::string_view typed, std::span<const hookwire::CommandWord> words,
                                     const std::vector<bool>& used, std::size_t cursor) {
  const std::size_t n = words.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (cursor + k) % n;
    if (!used[i] && words[i].prog == typed) return i;
  }
  return std::nullopt;
}

}  // namespace

Options Options::WithDefaults() const {
  Options o = *this;
  if (o.time_budget <= std::chrono::nanoseconds::zero()) o.time_budget = kDefaultTimeBudget;
  if (!o.find_program) o.find_program = DefaultFind;
  if (!o.real_path) o.real_path = DefaultRealPath;
  if (!o.now) o.now = [] { return std::chrono::steady_clock::now(); };
  return o;
}

std::optional<std::string> FindOnPath(std::string_view name, std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (ExecutableFile(p)) return p;
    return std::nullopt;
  }
  // A relative entry (an empty one is the current directory) would be read
  // against the hook's own directory, not the command's, so it is skipped.
  // A directory listed twice answers the same the second time.
  std::vector<std::string_view> searched;
  while (true) {
    const std::size_t colon = path_list.find(':');
    const std::string_view dir = path_list.substr(0, colon);
    if (paths::IsAbs(dir) && std::find(searched.begin(), searched.end(), dir) == searched.end()) {
      searched.push_back(dir);
      std::string p = paths::Join({dir, name});
      if (ExecutableFile(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Resolution Resolve(std::string_view command, std::span<const hookwire::CommandWord> words,
                   const Options& options) {
  Resolution out;
  if (command.empty() || words.empty()) return out;
  // The caller's options are read in place: a copy of them would copy their
  // callbacks too.
  const Options& o = options;
  const std::chrono::nanoseconds budget =
      o.time_budget <= std::chrono::nanoseconds::zero() ? kDefaultTimeBudget : o.time_budget;
  const auto now = [&o] { return o.now ? o.now() : std::chrono::steady_clock::now(); };
  Lookups lookups(o);
  const auto start = now();
  std::vector<bool> used(words.size(), false);
  std::size_t cursor = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> looked_up;
  const std::vector<inferpaths::ProgramWord> program_words = inferpaths::ProgramWords(command);
  for (std::size_t pos = 0; pos < program_words.size(); ++pos) {
    if (pos >= kMaxProgramWords || now() - start > budget) {
      out.truncated = true;
      return out;
    }
    const inferpaths::ProgramWord& w = program_words[pos];
    const std::string typed = Fold(paths::Base(w.text), o.fold);
    const auto index = AlignWord(typed, words, used, cursor);
    if (!index) continue;
    used[*index] = true;
    cursor = *index + 1;
    const hookwire::CommandWord& cw = words[*index];
    if (w.path_assigned || SetsPath(cw)) continue;
    const std::string target = TargetOf(w, o);
    if (target.empty()) continue;
    // A program the line runs more than once is looked up once.
    auto memo = std::find_if(looked_up.begin(), looked_up.end(), [&](const auto& e) { return e.first == target; });
    if (memo == looked_up.end()) {
      looked_up.emplace_back(target, ResolveTarget(target, lookups));
      memo = looked_up.end() - 1;
    }
    const std::optional<std::string>& real = memo->second;
    if (!real) continue;
    const std::string resolved = Fold(paths::Base(*real), o.fold);
    if (resolved.empty() || resolved == typed || resolved == "." || resolved == "/" || resolved == "\\") continue;
    out.programs.push_back({static_cast<std::int64_t>(*index), typed, resolved});
  }
  return out;
}

}  // namespace tovra::progres
