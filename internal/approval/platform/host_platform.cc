#include "internal/approval/platform/host_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "internal/approval/pipe/helper_peer.h"
#include "internal/platform/accounts.h"
#include "internal/platform/process.h"
#include "internal/platform/session_table.h"
#include "internal/textfmt/quote.h"

namespace tovra::approval::platform {

namespace tp = ::tovra::platform;

Result<std::string> ApprovalHelperPath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink /proc/self/exe"));
  buf.resize(static_cast<std::size_t>(n));
  const std::size_t slash = buf.rfind('/');
  return (slash == std::string::npos ? std::string(".") : buf.substr(0, slash)) + "/" + std::string(pipe::kHelperName);
}

std::uint32_t HostApprovalPlatform::SessionOfProcess(std::uint32_t pid, std::uint32_t uid) {
  if (uid == 0) return 0;
  return hookpipe::DefaultSessionOf(pid, uid);
}

HostApprovalPlatform::HostApprovalPlatform(Options o) : o_(std::move(o)), sessions_(Sources()) {}

HostApprovalPlatform::~HostApprovalPlatform() {
  if (auto l = CurrentLauncher()) l->Stop();
}

pipe::SessionSources HostApprovalPlatform::Sources() {
  const std::string path = o_.table_path;
  auto table = [path]() -> tp::SessionTable {
    auto t = tp::ReadSessionTable(path.empty() ? tp::SessionTablePath() : path);
    return t ? *t : tp::SessionTable{};
  };
  pipe::SessionSources s;
  s.console = [table] { return table().Console().value_or(pipe::kNoConsole); };
  s.protocol = [table](std::uint32_t id) -> Result<std::uint16_t> {
    const tp::SessionTable t = table();
    const tp::SessionTableEntry* e = t.Find(id);
    if (e == nullptr) return Fail(Errorf("session {} is not in the session table", id));
    return static_cast<std::uint16_t>(e->attach == tp::SessionAttach::kRemote ? 2 : 0);
  };
  s.pid_session = [](std::uint32_t pid) -> Result<std::uint32_t> {
    auto p = tp::ReadProcess(static_cast<int>(pid));
    if (!p) return Fail(p.error());
    return SessionOfProcess(pid, p->uid);
  };
  s.query_user = [table](std::uint32_t id) -> Result<pipe::SessionUser> {
    const tp::SessionTable t = table();
    const tp::SessionTableEntry* e = t.Find(id);
    if (e == nullptr) {
      return Fail(Errorf("{} {}: not in the session table", pipe::kErrNoUserToken.text, id));
    }
    pipe::SessionUser u{std::to_string(e->uid), tp::AccountName(e->uid)};
    if (u.display_name.empty()) u.display_name = u.sid;
    return u;
  };
  s.table_lock = [table](std::uint32_t id) {
    const tp::SessionTable t = table();
    const tp::SessionTableEntry* e = t.Find(id);
    if (e == nullptr) return pipe::LockState::kUnknown;
    switch (e->lock) {
      case tp::SessionLock::kLocked:
        return pipe::LockState::kLocked;
      case tp::SessionLock::kUnlocked:
        return pipe::LockState::kUnlocked;
      default:
        return pipe::LockState::kUnknown;
    }
  };
  return s;
}

Result<std::vector<std::uint32_t>> HostApprovalPlatform::ActiveSessions() {
  auto t = tp::ReadSessionTable(o_.table_path.empty() ? tp::SessionTablePath() : o_.table_path);
  if (!t) return Fail(t.error());
  std::vector<std::uint32_t> out;
  for (const auto& e : t->entries) {
    if (e.session != 0) out.push_back(e.session);
  }
  return out;
}

Result<pipe::LaunchUser> HostApprovalPlatform::UserOf(std::uint32_t session) {
  auto t = tp::ReadSessionTable(o_.table_path.empty() ? tp::SessionTablePath() : o_.table_path);
  if (!t) return Fail(t.error());
  const tp::SessionTableEntry* e = t->Find(session);
  if (e == nullptr) return Fail(Error("not in the session table"));
  auto a = tp::AccountByUID(e->uid);
  if (!a) return Fail(Errorf("no account for uid {}", e->uid));
  pipe::LaunchUser u;
  u.uid = a->uid;
  u.gid = a->gid;
  u.groups = a->groups;
  u.user = {std::to_string(a->uid), a->name};
  u.home = a->home;
  u.shell = a->shell;
  u.account = a->name;
  return u;
}

std::shared_ptr<pipe::Launcher> HostApprovalPlatform::CurrentLauncher() {
  std::lock_guard lock(mu_);
  return launcher_;
}

Result<Listening> HostApprovalPlatform::ListenApproval(std::string_view endpoint) {
  if (endpoint != pipe::kHelperPipe) {
    return Fail(Errorf("approval: endpoint {} is not {} \u2014 no approval channel", textfmt::QuoteText(endpoint),
                       pipe::kHelperPipe));
  }
  std::string helper = o_.helper_path;
  if (helper.empty()) {
    auto p = ApprovalHelperPath();
    if (!p) return Fail(p.error());
    helper = *p;
  }
  struct stat st {};
  if (::stat(helper.c_str(), &st) != 0) {
    return Fail(Errorf("approval: helper {} not installed ({}) \u2014 Deny-only", helper,
                       Error::FromErrno(errno, "stat " + helper).Text()));
  }
  pipe::Launcher::Options lo;
  lo.helper_path = helper;
  lo.logf = o_.info;
  lo.user_token = [this](std::uint32_t s) { return UserOf(s); };
  lo.sessions = [this] { return ActiveSessions(); };
  auto made = pipe::Launcher::New(std::move(lo));
  if (!made) return Fail(made.error());
  std::shared_ptr<pipe::Launcher> launcher = std::move(*made);

  auto helper_ln = pipe::Listen(pipe::kHelperPipe, SessionOfProcess);
  if (!helper_ln) {
    launcher->Stop();
    return Fail(helper_ln.error());
  }
  auto admin_ln = pipe::ListenAdmin(pipe::kAdminPipe, SessionOfProcess);
  if (!admin_ln) {
    (void)(*helper_ln)->Close();
    launcher->Stop();
    return Fail(admin_ln.error());
  }
  if (auto rec = pipe::RecordServiceProcess(pipe::kServiceName); !rec && o_.warn) {
    o_.warn(fmt::format("approval: service pid not recorded: {}", rec.error().Text()));
  }
  sessions_.SeedFromSystem(o_.warn);
  {
    std::lock_guard lock(mu_);
    launcher_ = launcher;
  }
  std::shared_ptr<pipe::Listener> helper_shared = std::move(*helper_ln);
  std::shared_ptr<pipe::Listener> admin_shared = std::move(*admin_ln);
  auto server = std::make_shared<pipe::AdminServer>();
  server->book = &book_;
  server->launch = [launcher] { return launcher->Start(); };
  server->on_approve = [this](const pipe::Offer& o) { conns_.Drop(o.user_sid); };
  server->logf = o_.info;
  auto admin_thread = std::make_shared<std::thread>([server, admin_shared] { server->Serve(*admin_shared); });
  auto start_thread = std::make_shared<std::thread>([this, launcher] {
    const int n = launcher->Start();
    Info(fmt::format("approval: started {} helper(s) in the active session(s)", n));
  });
  Listening out;
  out.listener = helper_shared;
  out.stop = [this, helper_shared, admin_shared, admin_thread, start_thread, launcher] {
    (void)helper_shared->Close();
    (void)admin_shared->Close();
    if (admin_thread->joinable()) admin_thread->join();
    {
      std::lock_guard lock(mu_);
      if (launcher_ == launcher) launcher_.reset();
    }
    launcher->Stop();
    if (start_thread->joinable()) start_thread->join();
    pipe::ClearServiceProcess(pipe::kServiceName);
  };
  return out;
}

Result<ApprovalIdentity> HostApprovalPlatform::VerifyApprovalPeer(const std::shared_ptr<pipe::Conn>& c) {
  auto launcher = CurrentLauncher();
  auto id = pipe::VerifyAndTrack(c, launcher.get(), &conns_, SessionOfProcess);
  if (!id) return Fail(id.error());
  return ApprovalIdentity{id->os_user, id->display_name, id->session_id, id->peer_key};
}

Result<ApprovalSession> HostApprovalPlatform::SessionForPID(std::int64_t pid) {
  auto s = sessions_.ForPID(pid);
  if (!s) return Fail(s.error());
  return ApprovalSession{s->id, s->sid, s->display_name};
}

Result<PeerCred> HostApprovalPlatform::HookPeerCred(const hookpipe::PeerIdentity& conn_identity,
                                                    std::int64_t snapshot_pid) {
  return pipe::HookPeerCred(conn_identity.PeerProcess(), snapshot_pid);
}

bool HostApprovalPlatform::EnrollAttestedKey(const ApprovalIdentity& id, std::string_view alg, std::string_view pub,
                                             std::string_view attestation) {
  auto by = book_.Enroll(id.os_user, id.display_name, id.session_id, alg, pub, attestation);
  const std::string fp = pipe::Fingerprint(pub);
  if (by) {
    Info(fmt::format(
        "approval: enrollment for user={} ({}) alg={} fingerprint={} accepted: basis=uac_elevated_admin approved_by={}",
        id.os_user, id.display_name, alg, fp, *by));
    return true;
  }
  Info(fmt::format(
      "approval: enrollment for user={} ({}) alg={} fingerprint={} is waiting for an administrator: run `tovra "
      "approvals enroll` from an elevated prompt{}",
      id.os_user, id.display_name, alg, fp,
      attestation.empty() ? "" : " (a TPM attestation was offered; this build does not verify TPM attestation)"));
  return false;
}

void HostApprovalPlatform::SessionChange(std::uint32_t event_type, std::uint32_t session) {
  sessions_.OnSessionChange(event_type, session);
  if (auto l = CurrentLauncher()) l->OnSessionChange(event_type, session);
}

void HostApprovalPlatform::Fill(ApprovalPlatform& p) {
  auto self = shared_from_this();
  p.listener = self;
  p.peers = self;
  p.sessions = self;
  p.hook_peers = self;
  p.enroll_attested = [self](const ApprovalIdentity& id, std::string_view alg, std::string_view pub,
                             std::string_view att) { return self->EnrollAttestedKey(id, alg, pub, att); };
  p.require_attested = true;
}

std::shared_ptr<HostApprovalPlatform> RegisterHostApprovalPlatform(HostApprovalPlatform::Options o) {
  static std::mutex mu;
  static std::shared_ptr<HostApprovalPlatform> one;
  std::lock_guard lock(mu);
  if (one) return one;
  one = std::make_shared<HostApprovalPlatform>(std::move(o));
  std::weak_ptr<HostApprovalPlatform> weak = one;
  RegisterApprovalPlatform([weak](ApprovalPlatform& p) {
    if (auto s = weak.lock()) s->Fill(p);
  });
  return one;
}

}  // namespace tovra::approval::platform
