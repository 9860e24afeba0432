#include "internal/approval/pipe/launcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "internal/approval/pipe/image_trust.h"
#include "internal/platform/process_stat.h"
#include "internal/platform/spawn_as_user.h"
#include "internal/textfmt/duration.h"

namespace tovra::approval::pipe {

namespace {

int OpenPidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

void EndProcess(const HelperRecord& r) {
  if (r.process >= 0) (void)::syscall(SYS_pidfd_send_signal, r.process, SIGKILL, nullptr, 0);
}

bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::int64_t CreationOf(pid_t pid) {
  auto st = platform::ReadProcessStat(pid);
  if (!st) return 0;
  auto micros = platform::ProcessStartMicros(*st);
  if (!micros) return 0;
  constexpr std::int64_t kEpochDelta = 116444736000000000;
  return *micros * 10 + kEpochDelta;
}

std::string NameOf(std::string_view entry) {
  const std::size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string_view::npos;
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HelperRecord::~HelperRecord() {
  if (process >= 0) ::close(process);
  if (image >= 0) ::close(image);
}

int NextConsecutive(int consecutive, std::chrono::nanoseconds lifetime) {
  return lifetime < std::chrono::seconds(300) ? consecutive + 1 : 0;
}

std::chrono::seconds RelaunchDelay(int k) {
  if (k <= 0) return std::chrono::seconds(1);
  if (k >= 6) return std::chrono::seconds(60);
  return std::chrono::seconds(1LL << k);
}

std::vector<std::string> CleanEnvironment(const std::vector<std::string>& env) {
  static constexpr std::string_view kStripped[] = {"LD_", "DOTNET_", "CORECLR_", "COMPLUS_", "COR_"};
  std::vector<std::string> out;
  for (const std::string& e : env) {
    const std::string name = Upper(NameOf(e));
    bool drop = false;
    for (std::string_view p : kStripped) drop = drop || name.starts_with(p);
    if (!drop) out.push_back(e);
  }
  return out;
}

std::string SystemPath() { return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"; }

std::vector<std::string> PinSystemPath(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (!e.starts_with("=") && Upper(NameOf(e)) == "PATH") continue;
    out.push_back(e);
  }
  out.push_back("PATH=" + SystemPath());
  return out;
}

std::vector<std::string> HelperEnvironment(const LaunchUser& u) {
  std::vector<std::string> env = {"HOME=" + u.home, "USER=" + u.account, "LOGNAME=" + u.account,
                                  "SHELL=" + (u.shell.empty() ? std::string("/bin/sh") : u.shell)};
  for (const char* name : {"ProgramData", "ProgramFiles", "TOVRA_USER_PROFILES", "LANG"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') env.push_back(std::string(name) + "=" + v);
  }
  return PinSystemPath(CleanEnvironment(env));
}

Result<std::unique_ptr<Launcher>> Launcher::New(Options o) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno, "approvalpipe: stop event"));
  if (!o.verify_image) o.verify_image = VerifyImageOwnership;
  if (o.clock == nullptr) o.clock = &clock::System();
  return std::unique_ptr<Launcher>(new Launcher(std::move(o), fd));
}

Launcher::~Launcher() {
  Stop();
  ::close(stop_fd_);
}

void Launcher::TaskStarted() { ++wg_; }

void Launcher::TaskDone() {
  std::lock_guard lock(mu_);
  if (--wg_ == 0) wg_cv_.notify_all();
}

bool Launcher::WaitStop(std::chrono::nanoseconds d) {
  if (o_.wait_stop) return o_.wait_stop(d);
  pollfd p{stop_fd_, POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ::poll(&p, 1, static_cast<int>(ms)) != 0;
}

Result<std::shared_ptr<HelperRecord>> Launcher::Launch(std::uint32_t session) {
  if (!o_.user_token) return Fail(Errorf("{} {}: no session source", kErrNoUserToken.text, session));
  auto user = o_.user_token(session);
  if (!user) return Fail(WrapAs(user.error(), fmt::format("{} {}: {}", kErrNoUserToken.text, session, user.error().Text())));
  auto image = OpenImageLocked(o_.helper_path);
  if (!image) return Fail(Wrap(image.error(), fmt::format("approvalpipe: open helper image {}", o_.helper_path)));
  auto rec = std::make_shared<HelperRecord>();
  rec->image = *image;
  auto signer = o_.verify_image(rec->image);
  if (!signer) return Fail(Wrap(signer.error(), fmt::format("approvalpipe: refusing to launch {}", o_.helper_path)));
  auto final_path = FinalPath(rec->image);
  if (!final_path) return Fail(Wrap(final_path.error(), "approvalpipe: helper image path"));
  platform::SpawnSpec spec;
  spec.image_fd = rec->image;
  spec.argv = {*final_path};
  spec.env = HelperEnvironment(*user);
  spec.cwd = Dir(*final_path);
  spec.uid = user->uid;
  spec.gid = user->gid;
  spec.groups = user->groups;
  auto pid = platform::SpawnImageAs(spec);
  if (!pid) return Fail(Wrap(pid.error(), "approvalpipe: CreateProcessAsUser"));
  rec->process = OpenPidfd(*pid);
  rec->creation = CreationOf(*pid);
  rec->pid = static_cast<std::uint32_t>(*pid);
  if (rec->process < 0 || rec->creation == 0) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return Fail(Error("approvalpipe: zero process creation time"));
  }
  rec->session = session;
  rec->user = user->user;
  rec->uid = user->uid;
  rec->image_path = *final_path;
  rec->signer = *signer;
  rec->launched = o_.clock->Now().wall;
  return rec;
}

Result<bool> Launcher::EnsureSession(std::uint32_t session) {
  if (session == 0) return Fail(Error("approvalpipe: session 0 has no interactive user"));
  std::shared_ptr<Slot> slot;
  std::int64_t g = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Fail(Error("approvalpipe: launcher stopped"));
    auto& s = slots_[session];
    if (!s) s = std::make_shared<Slot>();
    if (s->rec) return false;
    slot = s;
    g = s->gen;
    s->gen = g + 1;
    ++launching_;
  }
  auto rec = Launch(session);
  if (!rec) {
    std::lock_guard lock(mu_);
    --launching_;
    launch_cv_.notify_all();
    return Fail(rec.error());
  }
  {
    std::unique_lock lock(mu_);
    --launching_;
    launch_cv_.notify_all();
    auto it = slots_.find(session);
    if (!stopped_ && it != slots_.end() && it->second == slot && slot->gen == g + 1 && !slot->rec) {
      slot->rec = *rec;
      TaskStarted();
      lock.unlock();
      std::thread([this, r = *rec] { Watch(r); }).detach();
      Log(fmt::format("approval: helper started in session {} pid={} user={} signer={}", session, (*rec)->pid,
                      (*rec)->user.display_name, (*rec)->signer.String()));
      return true;
    }
  }
  EndProcess(**rec);
  ::waitpid(static_cast<pid_t>((*rec)->pid), nullptr, 0);
  return Fail(Error("approvalpipe: session changed during launch"));
}

int Launcher::Start() {
  if (!o_.sessions) return 0;
  auto ids = o_.sessions();
  if (!ids) {
    Log(fmt::format("approval: enumerate sessions: {}", ids.error().Text()));
    return 0;
  }
  int started = 0;
  for (std::uint32_t s : *ids) {
    auto r = EnsureSession(s);
    if (!r) {
      Log(fmt::format("approval: launch helper in session {}: {}", s, r.error().Text()));
    } else if (*r) {
      ++started;
    }
  }
  return started;
}

void Launcher::OnSessionChange(std::uint32_t event_type, std::uint32_t session) {
  if (event_type == kSessionLogon) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      TaskStarted();
    }
    std::thread([this, session] {
      if (auto r = EnsureSession(session); !r) {
        Log(fmt::format("approval: launch helper on logon of session {}: {}", session, r.error().Text()));
      }
      TaskDone();
    }).detach();
  } else if (event_type == kSessionLogoff) {
    std::shared_ptr<HelperRecord> rec;
    {
      std::lock_guard lock(mu_);
      auto it = slots_.find(session);
      if (it == slots_.end()) return;
      rec = it->second->rec;
      slots_.erase(it);
    }
    if (rec) EndProcess(*rec);
  }
}

std::shared_ptr<const HelperRecord> Launcher::Lookup(std::uint32_t pid, std::int64_t creation) {
  if (pid == 0 || creation == 0) return nullptr;
  std::shared_ptr<HelperRecord> found;
  {
    std::unique_lock lock(mu_);
    launch_cv_.wait_for(lock, kLaunchSettle, [this] { return stopped_ || launching_ == 0; });
    if (stopped_) return nullptr;
    for (const auto& [s, slot] : slots_) {
      if (slot->rec && slot->rec->pid == pid && slot->rec->creation == creation) found = slot->rec;
    }
  }
  if (!found || Ended(found->process)) return nullptr;
  return found;
}

void Launcher::Stop() {
  std::vector<std::shared_ptr<HelperRecord>> recs;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    launch_cv_.notify_all();
    for (const auto& [s, slot] : slots_) {
      if (slot->rec) recs.push_back(slot->rec);
    }
  }
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  for (const auto& r : recs) EndProcess(*r);
  std::unique_lock lock(mu_);
  wg_cv_.wait(lock, [this] { return wg_ == 0; });
}

void Launcher::Watch(std::shared_ptr<HelperRecord> rec) {
  pollfd p[2] = {{rec->process, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, -1);
  } while (r < 0 && errno == EINTR);
  const bool exited = r > 0 && (p[0].revents & (POLLIN | POLLHUP)) != 0;
  const auto lifetime = o_.clock->Now().wall - rec->launched;
  bool current = false;
  std::shared_ptr<Slot> slot;
  std::int64_t gen = 0;
  std::chrono::seconds delay{1};
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(rec->session);
    if (it != slots_.end()) {
      slot = it->second;
      gen = slot->gen;
      current = !stopped_ && slot->rec == rec;
      if (slot->rec == rec) slot->rec.reset();
      if (current) {
        slot->consecutive = NextConsecutive(slot->consecutive, lifetime);
        delay = RelaunchDelay(slot->consecutive - 1);
      }
    }
  }
  auto finish = [this] { TaskDone(); };
  if (!exited) {
    EndProcess(*rec);
    ::waitpid(static_cast<pid_t>(rec->pid), nullptr, 0);
    rec.reset();
    return finish();
  }
  int status = 0;
  int code = -1;
  if (::waitpid(static_cast<pid_t>(rec->pid), &status, 0) > 0) {
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::uint32_t session = rec->session;
  rec.reset();
  if (!current) return finish();
  Log(fmt::format("approval: helper in session {} exited (code {} after {}); relaunch in {}", session, code,
                  textfmt::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(lifetime)),
                  textfmt::FormatDuration(delay)));
  if (WaitStop(delay)) return finish();
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(session);
    if (stopped_ || it == slots_.end() || it->second != slot || slot->gen != gen || slot->rec) return finish();
  }
  if (auto e = EnsureSession(session); !e) {
    Log(fmt::format("approval: relaunch helper in session {}: {}", session, e.error().Text()));
  }
  finish();
}

}  // namespace tovra::approval::pipe
