#include "internal/onboard/harness_hooks.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/onboard/settings_json.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/quote.h"

namespace tovra::onboard {
namespace {

std::vector<std::string> GlobCapped(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (out.size() > kPluginHookFilesPerPattern) {
    std::sort(out.begin(), out.end());
    out.resize(kPluginHookFilesPerPattern);
  }
  return out;
}

Error NotRegular(std::string_view path, mode_t mode) {
  return WrapAs(Error(kErrHookSourceNotRegular),
                fmt::format("{}: {} ({})", kErrHookSourceNotRegular.text, path, safeopen::FileTypeString(mode)));
}

std::string ElapsedText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

std::vector<std::string> HarnessHookSources(std::string_view home) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  out.push_back(paths::Join({home, ".claude", "settings.json"}));
  out.push_back(paths::Join({home, ".cursor", "hooks.json"}));
  const std::string cache = paths::Join({home, ".claude", "plugins", "cache"});
  for (auto& p : GlobCapped(cache + "/*/*/*/hooks/hooks.json")) out.push_back(std::move(p));
  for (auto& p : GlobCapped(cache + "/*/*/hooks/hooks.json")) out.push_back(std::move(p));
  return out;
}

Result<safeopen::File> OpenHookSource(std::string_view path) {
  if (!paths::IsAbs(path) || paths::Clean(path) != path) {
    return Fail(fmt::format("hook source path must be absolute and clean: {}", textfmt::QuoteText(path)));
  }
  const std::string p(path);
  // Never follow a planted link (a root daemon would read any file through
  // it) and never wait for a FIFO's writer.
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
    return Fail(Error::FromErrno(err, "open " + p));
  }
  return safeopen::File(fd, p);
}

Result<std::string> ReadHookSource(std::string_view path) {
  auto file = OpenHookSource(path);
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + file->name()));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  if (st.st_size > kHookSourceCap) {
    return Fail(fmt::format("hook source {} is {} bytes, over the {} cap", path, st.st_size, kHookSourceCap));
  }
  std::string out;
  out.resize(static_cast<size_t>(kHookSourceCap) + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(file->fd(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + file->name()));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == out.size()) return Fail(fmt::format("hook source {} exceeds the {} byte cap", path, kHookSourceCap));
  out.resize(got);
  return out;
}

Result<std::vector<std::string>> ReadHookCommands(std::string_view path) {
  auto bytes = ReadHookSource(path);
  if (!bytes) return Fail(bytes.error());
  auto doc = ParseSettingsObject(*bytes);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> out;
  auto take = [&out](std::string_view command) {
    if (!command.empty() && out.size() < kHookCommandsPerFile) out.emplace_back(command);
  };
  if (auto hooks = doc->find("hooks"); hooks != doc->end() && hooks->second.IsObject()) {
    for (const auto& [event, list] : *hooks->second.Object()) {
      const JArray* entries = list.Array();
      if (entries == nullptr) continue;
      for (const JNode& entry : *entries) {
        const JObject* e = entry.Object();
        if (e == nullptr) continue;
        if (auto inner = e->find("hooks"); inner != e->end() && inner->second.IsArray()) {
          for (const JNode& h : *inner->second.Array()) {
            const JObject* ho = h.Object();
            if (ho != nullptr && TextOf(*ho, "type") == "command") take(TextOf(*ho, "command"));
          }
        }
        take(TextOf(*e, "command"));
      }
    }
  }
  if (auto status = doc->find("statusLine"); status != doc->end() && status->second.IsObject()) {
    const JObject& s = *status->second.Object();
    if (TextOf(s, "type") == "command") take(TextOf(s, "command"));
  }
  return out;
}

HarnessHooks::~HarnessHooks() { Stop(); }

void HarnessHooks::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (refresh_.joinable()) refresh_.join();
  if (first_load_.joinable()) first_load_.join();
}

std::shared_ptr<const trust::CommandSet> HarnessHooks::Current() const { return std::atomic_load(&set_); }

std::shared_ptr<const std::vector<std::string>> HarnessHooks::LoadedFrom() const {
  return std::atomic_load(&loaded_from_);
}

uint64_t HarnessHooks::Reloads() const { return reloads_.load(); }

void HarnessHooks::Store(std::shared_ptr<const trust::CommandSet> set,
                         std::shared_ptr<const std::vector<std::string>> from) {
  std::atomic_store(&set_, std::move(set));
  std::atomic_store(&loaded_from_, std::move(from));
}

void HarnessHooks::Reload(std::string_view home) {
  std::vector<std::string> commands;
  auto from = std::make_shared<std::vector<std::string>>();
  for (const std::string& path : HarnessHookSources(home)) {
    auto got = ReadHookCommands(path);
    if (!got) {
      if (!IsNotExist(got.error())) log::Debug("harness hooks: {} unreadable: {}", path, got.error().Text());
      continue;
    }
    if (got->empty()) continue;
    commands.insert(commands.end(), got->begin(), got->end());
    from->push_back(path);
  }
  std::sort(commands.begin(), commands.end());
  auto set = trust::NewCommandSet(commands, home);
  const size_t len = set->Len();
  const size_t files = from->size();
  Store(std::move(set), std::move(from));
  reloads_.fetch_add(1);
  log::Debug("harness hooks: {} declared command(s) from {} config(s)", len, files);
}

std::shared_ptr<HarnessHooks> StartHarnessHookRefresh(const std::function<Result<std::string>()>& resolve_home,
                                                      HarnessHooks::Options options) {
  auto hooks = std::make_shared<HarnessHooks>();
  auto home = resolve_home ? resolve_home() : Result<std::string>(std::string());
  hooks->Store(trust::NewCommandSet({}, ""), std::make_shared<std::vector<std::string>>());
  if (!home || home->empty()) {
    log::Warn(
        "harness hooks: no console-user home resolved ({}); Tier 0 will recognise NO harness hooks, so the class of "
        "finding stays as it is",
        home ? std::string("empty home") : home.error().Text());
    return hooks;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto loaded = done->get_future();
  HarnessHooks* raw = hooks.get();
  const std::string h = *home;
  hooks->first_load_ = std::thread([raw, h, done] {
    raw->Reload(h);
    done->set_value();
  });
  if (loaded.wait_for(options.first_wait) != std::future_status::ready) {
    log::Warn("harness hooks: first load did not finish within {}; continuing with an empty set until it does",
              ElapsedText(options.first_wait));
  }
  hooks->refresh_ = std::thread([raw, h, interval = options.interval] {
    std::unique_lock lock(raw->mu_);
    while (!raw->stopping_) {
      if (raw->cv_.wait_for(lock, interval, [raw] { return raw->stopping_; })) break;
      lock.unlock();
      raw->Reload(h);
      lock.lock();
    }
  });
  return hooks;
}

std::shared_ptr<HarnessHooks> StartHarnessHookRefresh(const std::function<Result<std::string>()>& resolve_home) {
  return StartHarnessHookRefresh(resolve_home, HarnessHooks::Options{});
}

}  // namespace tovra::onboard
