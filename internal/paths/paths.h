// The machine-wide folders and files of the product. Every component asks here
// instead of building these paths itself, so the daemon, the command line, the
// installer actions and the hook program agree on them. None of these fail.
#pragma once

#include <string>

namespace tovra::paths {

// <ProgramData>/Tovra, resolved once per process on first use.
std::string ProgramDataRoot();
std::string LogDir();
// TOVRA_LOG_FILE when set and not empty (used unchanged, read on every call),
// else LogDir()/tovra.log.
std::string LogFile();
// The daemon's data folder: stores, keys, spools, state files.
std::string SystemDataDir();
// The folder of the daemon's configuration file.
std::string ConfigDir();
// <ProgramFiles>/Tovra, resolved once per process on first use.
std::string ProgramFilesTovraDir();
// Where the installer puts the hook program and what agents' hook settings name.
std::string TovraHookBinary();
// The parent of every local user's home folder, resolved once per process.
std::string UserProfilesRoot();
// Claude Code's machine-wide managed settings folder: where Claude Code on
// Linux reads it, /etc/claude-code (a drop-in it never reads governs
// nothing), or TOVRA_CLAUDE_MANAGED_DIR when set; asked anew on every call.
std::string ClaudeCodeManagedSettingsDir();
// The product's drop-in file in Claude Code's managed-settings drop-in folder.
std::string TovraClaudeManagedDropIn();

// The fixed Unix folders and files the reporting commands name map to the
// daemon's own: its data folder stands in for "/var/lib/tovra" (the CA
// folder the doctor compares the agents' mirrors with, the dashboard token,
// the corpus default), and the kernel kill switch "/etc/tovra/es-auth-kill"
// is es-auth-kill in the configuration folder, the file the kernel-policy
// push reads.
std::string RootDataDir();
std::string KernelKillFile();

// Tests only: forgets the cached folders so the next call resolves them again.
// Must not race with any other call of this file.
void ResetCacheForTest();

}  // namespace tovra::paths
