// The token facts of this build and the two checks built on them. A Windows
// token becomes the peer's credential: the user SID is the uid in decimal,
// uid 0 is LocalSystem (and so an elevated administrator), the session comes
// from the session source. The "impersonated" token of a pipe client is its
// SO_PEERCRED credential taken at accept; the "process" token is what
// /proc/<pid>/status says of the process now (its real, effective, saved and
// file-system uids must agree, else the token reads as no user).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/approval/pipe/transport.h"
#include "internal/errors/error.h"

namespace tovra::approval::pipe {

inline constexpr Sentinel kErrNeedsElevation{
    "approvalpipe: this command needs an ELEVATED administrator (run it from a prompt started with \"Run as "
    "administrator\"; UAC shows the consent on the secure desktop)"};
inline constexpr Sentinel kErrHelperTokens{"approvalpipe: helper peer: token user/session is not the launched helper's"};

struct TokenInfo {
  std::string user_sid;
  std::uint32_t session_id = 0;
  bool elevated = false, admin = false, interactive = false, system = false;
};

// The facts of a uid in a session.
TokenInfo TokenOf(std::uint32_t uid, std::uint32_t session);
// The pipe client's token as captured at accept.
Result<TokenInfo> ImpersonatedTokenInfo(const Conn& c);
// The token of a live process: its uids from /proc/<pid>/status and its
// session from session_of.
Result<TokenInfo> ProcessTokenInfo(std::uint32_t pid,
                                   const std::function<std::uint32_t(std::uint32_t pid, std::uint32_t uid)>& session_of);

// No error when the client may use the administrator pipe.
Status AuthorizeAdmin(const TokenInfo& t);

// Both tokens and the process's session belong to the launched helper's user
// and session.
Status CheckHelperTokens(std::string_view launched_sid, std::uint32_t launched_session, std::uint32_t pid_session,
                         const TokenInfo& impersonated, const TokenInfo& process);

}  // namespace tovra::approval::pipe
