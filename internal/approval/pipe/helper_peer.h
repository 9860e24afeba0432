// The check that a tray-helper connection comes from the very process the
// launcher started: its accept-time snapshot names a live launch record (pid
// and creation time), its SO_PEERCRED credential and its process's uids are
// the launched user in the launched session, and its running image is the
// held image file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/approval/pipe/launcher.h"
#include "internal/approval/pipe/sessions.h"
#include "internal/approval/pipe/transport.h"
#include "internal/errors/error.h"

namespace tovra::approval::pipe {

inline constexpr Sentinel kErrPeerUnresolved{"approvalpipe: helper peer: client process unresolved at accept"};
inline constexpr Sentinel kErrPeerNotLaunched{
    "approvalpipe: helper peer: not the helper process this service launched (pid + creation time)"};
inline constexpr Sentinel kErrPeerImage{"approvalpipe: helper peer: process image is not the image the service launched"};
inline constexpr Sentinel kErrNoLauncher{"approval: no helper launcher"};

// The logon session of a process (pid, uid).
using PIDSessionOf = std::function<std::uint32_t(std::uint32_t pid, std::uint32_t uid)>;

Result<std::shared_ptr<const HelperRecord>> VerifyHelperPeer(const Conn& c, Launcher& launcher,
                                                             const PIDSessionOf& session_of);
// VerifyHelperPeer, then the connection is tracked under its user.
Result<HelperIdentity> VerifyAndTrack(const std::shared_ptr<Conn>& c, Launcher* launcher, HelperConns* conns,
                                      const PIDSessionOf& session_of);

}  // namespace tovra::approval::pipe
