// Facts about this process that every frame carries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::hook {

std::int64_t ParentPid();
std::int64_t SelfPid();

// The local account file. The hook reads it itself: the program is one
// static image, and the C library's name service loads its modules at run
// time, which inside a static image crashes for an account the file does not
// hold (a directory-service user, a container under an arbitrary uid). The
// hook never calls the name service; the daemon, which is not static, may.
inline constexpr std::string_view kAccountFile = "/etc/passwd";

struct AccountFacts {
  // Never empty: the account's name, or its uid in decimal.
  std::string name;
  // The home of the file's entry for the account; empty when it has none.
  std::string home;
};

// How uid is named from the text of an account file and the USER and
// LOGNAME values of the environment:
//   1. USER, else LOGNAME, when it names an entry of the file whose uid is
//      uid: that entry (of several names for one uid, the one the session
//      logged in under);
//   2. else the file's first entry for uid;
//   3. else the uid in decimal. A USER or LOGNAME that names an entry of
//      another uid is stale or false, and one that names no entry cannot be
//      checked without the name service: neither names the account.
AccountFacts NameAccount(std::string_view account_file, uid_t uid, std::string_view user, std::string_view logname);

// NameAccount for uid with the file at account_file (read as empty when it
// cannot be read) and the process's USER and LOGNAME.
AccountFacts AccountOf(std::string_view account_file, uid_t uid);

// The effective user's account in the local account file, read once per
// process.
const AccountFacts& CurrentAccount();
// The effective user's account name (CurrentAccount's name).
std::string CurrentUser();
// The working directory; empty when it cannot be read.
std::string WorkingDir();

}  // namespace tovra::hook
