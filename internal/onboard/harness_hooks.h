// The declared hook set: the hook commands the console user's agents declare
// (Claude Code's user settings, Cursor's hooks file, installed Claude Code
// plugins' hook files), which the hook trust boundary recognises as the
// agents' own hook launches. Loaded once at daemon start (waiting at most
// 5 seconds) and reloaded every 2 minutes until the record is stopped.
// Readers never lock: each reload replaces the whole set.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/safeopen/file.h"
#include "internal/trust/command_set.h"

namespace tovra::onboard {

inline constexpr int64_t kHookSourceCap = 1048576;
inline constexpr size_t kHookCommandsPerFile = 256;
inline constexpr size_t kPluginHookFilesPerPattern = 64;
inline constexpr Sentinel kErrHookSourceNotRegular{"hook source is not a regular file"};

class HarnessHooks {
 public:
  struct Options {
    std::chrono::milliseconds first_wait{5000};
    std::chrono::milliseconds interval{120000};
  };
  HarnessHooks() = default;
  ~HarnessHooks();
  HarnessHooks(const HarnessHooks&) = delete;
  HarnessHooks& operator=(const HarnessHooks&) = delete;

  // The set held at this moment; never null.
  std::shared_ptr<const trust::CommandSet> Current() const;
  // The sources that contributed a command to the last reload.
  std::shared_ptr<const std::vector<std::string>> LoadedFrom() const;
  // Rebuilds the set from the sources of the home.
  void Reload(std::string_view home);
  // Reloads run so far.
  uint64_t Reloads() const;
  // Ends the refresh task; the set stays readable. Idempotent.
  void Stop();

 private:
  friend std::shared_ptr<HarnessHooks> StartHarnessHookRefresh(
      const std::function<Result<std::string>()>& resolve_home, Options options);
  void Store(std::shared_ptr<const trust::CommandSet> set, std::shared_ptr<const std::vector<std::string>> from);

  std::shared_ptr<const trust::CommandSet> set_;
  std::shared_ptr<const std::vector<std::string>> loaded_from_;
  std::atomic<uint64_t> reloads_{0};
  std::mutex mu_;  // the stop signal only
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread first_load_;
  std::thread refresh_;
};

// Resolves the home once. Without one the set stays empty for the life of
// the record and nothing is ever loaded.
std::shared_ptr<HarnessHooks> StartHarnessHookRefresh(const std::function<Result<std::string>()>& resolve_home,
                                                      HarnessHooks::Options options);
std::shared_ptr<HarnessHooks> StartHarnessHookRefresh(const std::function<Result<std::string>()>& resolve_home);

std::vector<std::string> HarnessHookSources(std::string_view home);
Result<std::vector<std::string>> ReadHookCommands(std::string_view path);
// The source's bytes: an absolute clean path, a regular file (never a link,
// never waited on), at most kHookSourceCap bytes.
Result<std::string> ReadHookSource(std::string_view path);
Result<safeopen::File> OpenHookSource(std::string_view path);

}  // namespace tovra::onboard
