// The tray-helper launcher: at most one helper per interactive session,
// started as that session's user from the verified, held-open image
// `tovra-tray` beside the daemon, with a cleaned environment and a fixed
// system PATH. Helpers start in every active session when the approval
// endpoint opens, at logon, and again after they exit (1, 2, 4 ... 60 s for
// consecutive runs shorter than 300 s, 1 s after a longer run); logoff and
// Stop end them. The peer check asks Lookup whether a connecting process is a
// helper this launcher started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/approval/pipe/sessions.h"
#include "internal/approval/pipe/signer.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace tovra::approval::pipe {

inline constexpr std::string_view kHelperName = "tovra-tray";

// The user a helper runs as: the session's user with its groups.
struct LaunchUser {
  std::uint32_t uid = 0, gid = 0;
  std::vector<gid_t> groups;
  SessionUser user;
  std::string home, shell, account;
};

// One launched helper. Owns its process descriptor (a pidfd) and the image
// descriptor, which stay open, and so the image held, until the record goes.
struct HelperRecord {
  std::uint32_t session = 0, pid = 0;
  std::int64_t creation = 0;
  SessionUser user;
  std::uint32_t uid = 0;
  std::string image_path;
  SignerIdentity signer;
  std::chrono::system_clock::time_point launched;
  int process = -1;
  int image = -1;
  ~HelperRecord();
  HelperIdentity Identity() const { return IdentityOf(user.sid, user.display_name, session, pid, creation); }
};

// Consecutive short runs: +1 under 300 s, else 0.
int NextConsecutive(int consecutive, std::chrono::nanoseconds lifetime);
// 1 s for k <= 0, 60 s for k >= 6, else 2^k s.
std::chrono::seconds RelaunchDelay(int k);

// Environment helpers over NAME=value lists.
std::vector<std::string> CleanEnvironment(const std::vector<std::string>& env);
std::vector<std::string> PinSystemPath(const std::vector<std::string>& env);
std::string SystemPath();
// The helper's environment: the account's HOME, USER, LOGNAME and SHELL, the
// machine's folder variables (ProgramData, ProgramFiles, TOVRA_USER_PROFILES)
// and LANG from this process, cleaned and with the system PATH.
std::vector<std::string> HelperEnvironment(const LaunchUser& u);

class Launcher {
 public:
  struct Options {
    std::string helper_path;
    std::function<void(const std::string&)> logf;
    std::function<Result<SignerIdentity>(int image_fd)> verify_image;  // default VerifyImageOwnership
    std::function<Result<LaunchUser>(std::uint32_t session)> user_token;
    std::function<Result<std::vector<std::uint32_t>>()> sessions;
    clock::Clock* clock = nullptr;  // the system clock when null
    // Waits up to d for Stop; true when stopped. Default: the stop event.
    std::function<bool(std::chrono::nanoseconds d)> wait_stop;
  };
  static Result<std::unique_ptr<Launcher>> New(Options o);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  const std::string& HelperPath() const { return o_.helper_path; }
  // How many sessions got a newly started helper.
  int Start();
  void OnSessionChange(std::uint32_t event_type, std::uint32_t session);
  // Whether a helper was started (false: one already runs).
  Result<bool> EnsureSession(std::uint32_t session);
  // The live record with this pid and creation time, or null.
  // A helper that connects while its launch is still being recorded is
  // looked up once that launch is kept (waiting at most kLaunchSettle).
  std::shared_ptr<const HelperRecord> Lookup(std::uint32_t pid, std::int64_t creation);
  // Ends every helper and waits for the watchers; once.
  void Stop();

 private:
  static constexpr std::chrono::seconds kLaunchSettle{5};
  struct Slot {
    std::shared_ptr<HelperRecord> rec;
    int consecutive = 0;
    std::int64_t gen = 0;
  };
  explicit Launcher(Options o, int stop_fd) : o_(std::move(o)), stop_fd_(stop_fd) {}
  Result<std::shared_ptr<HelperRecord>> Launch(std::uint32_t session);
  void Watch(std::shared_ptr<HelperRecord> rec);
  bool WaitStop(std::chrono::nanoseconds d);
  void Log(const std::string& s) {
    if (o_.logf) o_.logf(s);
  }
  void TaskStarted();
  void TaskDone();

  Options o_;
  int stop_fd_;
  std::mutex mu_;
  bool stopped_ = false;
  std::map<std::uint32_t, std::shared_ptr<Slot>> slots_;
  std::condition_variable wg_cv_;
  int wg_ = 0;
  // Launches between the spawn and the record of their helper: a helper can
  // connect before its record is kept, so a lookup waits for them.
  int launching_ = 0;
  std::condition_variable launch_cv_;
};

}  // namespace tovra::approval::pipe
