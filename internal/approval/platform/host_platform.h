// This build's approval platform, the stand-in of the Windows one: the two
// approval pipes on their sockets, the tray-helper launcher starting
// `tovra-tray` from beside the daemon, the helper peer check, the session
// tracker over the session table (<ProgramData>/Tovra/platform/sessions.table),
// the enrollment book and the administrator pipe's server. One instance lives
// for the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/approval/pipe/admin.h"
#include "internal/approval/pipe/enrollment_book.h"
#include "internal/approval/pipe/launcher.h"
#include "internal/approval/pipe/sessions.h"
#include "internal/approval/platform/platform.h"

namespace tovra::approval::platform {

// The directory of the running executable joined with "tovra-tray".
Result<std::string> ApprovalHelperPath();

class HostApprovalPlatform final : public ApprovalListener,
                                   public PeerVerifier,
                                   public SessionSource,
                                   public HookPeerIdentifier,
                                   public std::enable_shared_from_this<HostApprovalPlatform> {
 public:
  using Logf = std::function<void(const std::string&)>;
  struct Options {
    Logf info, warn;
    // Where the session table lives; SessionTablePath() when empty.
    std::string table_path;
    // The helper image; ApprovalHelperPath() when empty.
    std::string helper_path;
  };
  explicit HostApprovalPlatform(Options o);
  ~HostApprovalPlatform() override;

  Result<Listening> ListenApproval(std::string_view endpoint) override;
  Result<ApprovalIdentity> VerifyApprovalPeer(const std::shared_ptr<pipe::Conn>& c) override;
  bool ActiveUnlocked(std::string_view session_id) override { return sessions_.ActiveUnlocked(session_id); }
  Result<ApprovalSession> SessionForPID(std::int64_t pid) override;
  Result<PeerCred> HookPeerCred(const hookpipe::PeerIdentity& conn_identity, std::int64_t snapshot_pid) override;
  bool EnrollAttestedKey(const ApprovalIdentity& id, std::string_view alg, std::string_view pub,
                         std::string_view attestation);

  // The service host's session events.
  void SessionEventsLive() { sessions_.EventsAccepted(); }
  void SessionChange(std::uint32_t event_type, std::uint32_t session);

  pipe::EnrollmentBook& book() { return book_; }
  pipe::HelperConns& conns() { return conns_; }
  pipe::Sessions& sessions() { return sessions_; }
  std::shared_ptr<pipe::Launcher> CurrentLauncher();

  // The logon session of a process: 0 for uid 0 (services), else hookpipe's
  // session source.
  static std::uint32_t SessionOfProcess(std::uint32_t pid, std::uint32_t uid);

  // Fills a platform record with this instance (the registration).
  void Fill(ApprovalPlatform& p);

 private:
  pipe::SessionSources Sources();
  Result<pipe::LaunchUser> UserOf(std::uint32_t session);
  Result<std::vector<std::uint32_t>> ActiveSessions();
  void Info(const std::string& s) {
    if (o_.info) o_.info(s);
  }

  Options o_;
  pipe::Sessions sessions_;
  pipe::EnrollmentBook book_;
  pipe::HelperConns conns_;
  std::mutex mu_;
  std::shared_ptr<pipe::Launcher> launcher_;
};

// Registers one process-wide HostApprovalPlatform as this build's approval
// platform (once; later calls return the same instance).
std::shared_ptr<HostApprovalPlatform> RegisterHostApprovalPlatform(HostApprovalPlatform::Options o);

}  // namespace tovra::approval::platform
