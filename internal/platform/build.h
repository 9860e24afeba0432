// The platform answers of the Windows build, fixed at compile time.
//
// Behaviour that this system ties to the platform (what refuses, returns
// nothing or only reports state) is decided by this table, never by probing
// the host: this build behaves as the Windows x86-64 build does.
// Values that report the machine (an OS name in an event, the host name) come
// from host.h instead and tell the truth.
#pragma once

#include <string_view>

namespace tovra::platform {

struct Build {
  // The Windows build's operating-system name ("windows"), used
  // where a decision or a refusal text names the platform.
  std::string_view os;
  // The Windows build's architecture name ("amd64").
  std::string_view arch;
  // Suffix of executable file names: none on this build ("tovra-hook").
  std::string_view exe_suffix;
  // Separator of path elements: '/' (paths follow the Unix rules here).
  char path_separator;
  // Separator of entries in a search-path list such as PATH.
  char path_list_separator;

  // Which family of platform paths runs. Exactly one is true.
  bool is_windows;
  bool is_darwin;
  bool is_linux;

  // Behaviour gates: true where the path does its work; false where it
  // refuses, returns nothing or only reports state.
  // The endpoint-security / network extension link and its health.
  bool endpoint_extension;
  // Compiling and installing kernel policy.
  bool kernel_policy;
  // The container run mode (run state, run heartbeat, init helpers).
  bool container_run_mode;
  // The container sidecar topology.
  bool sidecar;
  // The `tovra on` and `tovra off` commands.
  bool on_off_commands;
  // The `tovra clean` command's removals.
  bool clean_command;
  // The macOS-only paths (managed preferences, launchd, the macOS agent).
  bool macos_paths;

  // Process and file facts. True where the platform answers the query;
  // false where the query answers "unknown" (or its fixed refusal) without
  // looking. A process's creation time and verified creator are always read.
  // Here every fact but the code-signing identity is read from /proc and the
  // file system: executables read as unsigned.
  // A process's kernel start time as the session tracker compares it.
  bool process_start_time;
  // The command line of another process, as the session tracker reads it.
  bool process_command_line;
  // A kernel identity token of a process.
  bool process_identity;
  // The parent pid of an arbitrary process (outside the creator check).
  bool process_parent_pid;
  // A process's working directory.
  bool process_working_dir;
  // The user that owns a process.
  bool process_owner;
  // The user that owns a file.
  bool file_owner;
  // Listing every process of the machine (the process scanner's lister).
  bool process_lister;
  // The code-signing identity of an executable.
  bool code_identity;
  // The process holding the other end of a local TCP connection (the
  // kernel's socket table and the processes' descriptor tables).
  bool socket_owner;
  // Sending a signal to another process (session termination).
  bool process_signal;
  // The machine's login records (who is logged in).
  bool login_records;
  // An ownership check that shows a trust-anchor file's folders can only be
  // replaced by administrators (the operator CA of the cloud transport).
  bool trust_anchor_ancestry_check;
};

// The one table of this build. Lives for the whole process.
const Build& build();

}  // namespace tovra::platform
