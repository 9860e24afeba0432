#include "internal/shellwords/tables.h"

namespace tovra::shellwords {

// Every member is set here, in the constructor's body, so that the wrapper
// rows can point at the value-option sets of the same instance and the sets
// into its name pool and every text into its character pool; the one
// instance is constant-initialised (kTables below), so this runs in the
// compiler, never at start.
constexpr Tables::Tables() {
  Tables* t = this;

  t->sudo_value_flags = t->Names({"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-T", "-U", "-R",
                                  "--user", "--group", "--close-from", "--chdir", "--host", "--prompt",
                                  "--role", "--type", "--command-timeout", "--other-user", "--chroot"});
  t->doas_value_flags = t->Names({"-u", "-C", "-a"});
  t->env_value_flags = t->Names({"-u", "-C", "-P", "--unset", "--chdir"});
  t->nice_value_flags = t->Names({"-n", "--adjustment"});
  t->timeout_value_flags = t->Names({"-s", "-k", "--signal", "--kill-after"});
  t->exec_value_flags = t->Names({"-a"});
  t->stdbuf_value_flags = t->Names({"-i", "-o", "-e", "--input", "--output", "--error"});
  t->ionice_value_flags = t->Names({"-c", "-n", "-p", "-P", "-u", "--class", "--classdata", "--pid",
                                    "--pgid", "--uid"});
  t->caffeinate_value_flags = t->Names({"-t", "-w"});
  t->taskset_value_flags = t->Names({"-c", "--cpu-list"});
  t->injector_value_flags = t->Names({"--duration", "-d", "--region", "--mfa-token", "-t", "--env-file",
                                      "--account", "--vault", "--project", "-p", "--config", "-c",
                                      "--environment", "-e", "--profile", "--role", "--path", "--token",
                                      "--session-duration", "--exec-profile"});
  t->xargs_value_flags = t->Names({"-I", "-n", "-P", "-L", "-s", "-d", "-E", "-a", "--arg-file",
                                   "--delimiter", "--max-args", "--max-procs", "--max-lines",
                                   "--max-chars", "--eof", "--process-slot-var"});
  t->parallel_value_flags = t->Names({"-j", "--jobs", "-S", "--sshlogin", "-I", "--colsep", "-N", "-n",
                                      "--delay", "--timeout", "--joblog", "--results", "--tmpdir",
                                      "--workdir", "--wd", "-a", "--arg-file", "--retries"});
  t->watch_value_flags = t->Names({"-n", "--interval", "-q", "--equexit"});
  t->flock_value_flags = t->Names({"-w", "--wait", "--timeout", "-E", "--conflict-exit-code"});
  t->shell_value_options = t->Names({"--rcfile", "--init-file", "--emulate", "--features",
                                     "--debugger-file", "--profile-file"});
  t->npx_value_flags = t->Names({"-p", "--package", "-w", "--workspace", "--node-options", "--cache",
                                 "--userconfig", "--prefix"});
  t->uv_value_flags = t->Names({"--with", "--with-requirements", "--with-editable", "-p", "--python",
                                "--project", "--directory", "--env-file", "--extra", "--group",
                                "--only-group", "--package", "--index", "--index-url",
                                "--extra-index-url", "--from", "--config-file", "-C",
                                "--config-setting"});
  t->env_runner_value_flags = t->Names({"-n", "--name", "-p", "--prefix", "-e", "--env", "--environment",
                                        "--cwd", "-C", "--directory", "--project", "--manifest-path",
                                        "-P"});
  t->tmux_command_value_flags = t->Names({"-s", "-n", "-c", "-t", "-x", "-y", "-e", "-F", "-f", "-l",
                                          "-T", "-b"});
  t->screen_value_flags = t->Names({"-S", "-c", "-t", "-e", "-p", "-T", "-s", "-h"});
  t->script_value_flags = t->Names({"-t", "-T", "-I", "-O", "-B", "-E", "-m", "-o", "--log-io",
                                    "--log-in", "--log-out", "--log-timing", "--logging-format",
                                    "--output-limit", "--echo", "--timing"});

  t->tmux_commands = t->Names({"new", "new-session", "new-window", "neww", "split-window", "splitw",
                               "run-shell", "run", "respawn-pane", "respawnp", "respawn-window",
                               "respawnw", "display-popup", "popup", "pipe-pane", "pipep", "if-shell",
                               "if"});
  t->command_env_vars = t->Names({"GIT_SSH_COMMAND", "GIT_SSH", "GIT_PAGER", "PAGER", "MANPAGER",
                                  "SYSTEMD_PAGER", "GIT_EDITOR", "EDITOR", "VISUAL",
                                  "GIT_SEQUENCE_EDITOR", "GIT_EXTERNAL_DIFF", "GIT_ASKPASS",
                                  "SSH_ASKPASS", "SUDO_ASKPASS", "LESSOPEN", "LESSCLOSE", "RSYNC_RSH",
                                  "CVS_RSH", "BROWSER", "GIT_PROXY_COMMAND"});
  t->git_command_keys = t->Names({"core.sshcommand", "core.pager", "core.editor", "core.fsmonitor",
                                  "core.askpass", "core.gitproxy", "sequence.editor", "diff.external",
                                  "credential.helper", "gpg.program", "gpg.ssh.program",
                                  "gpg.x509.program", "gpg.openpgp.program",
                                  "uploadpack.packobjectshook", "sendemail.sendmailcmd",
                                  "interactive.difffilter", "web.browser"});
  t->git_command_key_suffixes = t->List<16>({".textconv", ".clean", ".smudge", ".process", ".driver",
                                             ".cmd", ".helper", ".uploadpack", ".receivepack",
                                             ".sshcommand"});
  t->shell_names = t->Names({"sh", "bash", "zsh", "dash", "ksh", "mksh", "fish", "csh", "tcsh", "ash",
                             "busybox-sh"});
  t->interpreter_names = t->Names({"node", "nodejs", "deno", "bun", "perl", "ruby", "php", "osascript",
                                   "pwsh", "powershell", "expect", "tclsh", "wish", "lua", "luajit",
                                   "Rscript", "rscript"});
  t->awk_names = t->Names({"awk", "gawk", "mawk", "nawk"});
  t->shell_hook_functions = t->Names({"command_not_found_handle", "command_not_found_handler", "precmd",
                                      "preexec", "chpwd", "periodic", "zshaddhistory", "zshexit",
                                      "zsh_directory_name"});
  t->reserved_words = t->Names({"if", "then", "else", "elif", "fi", "for", "while", "until", "do",
                                "done", "case", "esac", "select", "function", "time", "coproc", "in",
                                "{", "}", "[[", "]]", "!", "repeat", "foreach", "end"});
  t->special_parameters = t->Names({"_", "REPLY", "reply", "OPTARG", "OPTIND", "BASH_REMATCH", "MATCH",
                                    "match", "MBEGIN", "MEND", "mbegin", "mend", "PWD", "OLDPWD", "IFS",
                                    "RANDOM", "SRANDOM", "SECONDS", "EPOCHSECONDS", "EPOCHREALTIME",
                                    "LINENO", "BASHPID", "PIPESTATUS", "pipestatus", "status", "COPROC",
                                    "HISTCMD", "BASH_COMMAND", "BASH_ARGV0", "argv"});
  t->effect_prefix_words = t->Names({"builtin", "command", "noglob", "nocorrect"});

  // The rows below are written with plain texts and laid down as texts of
  // the pool.
  using K = StripKind;
  struct WrapperSpec {
    std::string_view name;
    StripKind kind;
    NameSet value_flags;  // the sets above, taken as they are by now
    std::string_view subcommand;
  };
  const WrapperSpec wrapper_specs[] = {
      {"sudo", K::kSudo},
      {"doas", K::kFlagsOnly, t->doas_value_flags},
      {"env", K::kEnv},
      {"nice", K::kFlagsOnly, t->nice_value_flags},
      {"nohup", K::kFlagsOnly},
      {"builtin", K::kFlagsOnly},
      {"unbuffer", K::kFlagsOnly},
      {"noglob", K::kFlagsOnly},
      {"nocorrect", K::kFlagsOnly},
      {"time", K::kFlagsOnly},
      {"command", K::kCommand},
      {"exec", K::kFlagsOnly, t->exec_value_flags},
      {"arch", K::kArch},
      {"busybox", K::kBusybox},
      {"timeout", K::kFlagsThenPositional, t->timeout_value_flags},
      {"stdbuf", K::kFlagsOnly, t->stdbuf_value_flags},
      {"ionice", K::kFlagsOnly, t->ionice_value_flags},
      {"caffeinate", K::kFlagsOnly, t->caffeinate_value_flags},
      {"taskset", K::kTaskset},
      {"chrt", K::kFlagsThenPositional},
      {"setsid", K::kFlagsOnly},
      {"aws-vault", K::kVaultExec},
      {"op", K::kSubcommandInjector, {}, "run"},
      {"doppler", K::kSubcommandInjector, {}, "run"},
      {"infisical", K::kSubcommandInjector, {}, "run"},
      {"chamber", K::kChamber},
      {"sops", K::kSops},
      {"envchain", K::kFlagsThenPositional},
      {"saml2aws", K::kSubcommandInjector, {}, "exec"},
  };
  for (const WrapperSpec& w : wrapper_specs) {
    t->wrappers.push_back(
        {t->Intern(w.name), w.kind, w.value_flags, t->Intern(w.subcommand)});
  }
  t->record_wrappers = t->List<32>({"sudo",    "doas",      "env",       "nice",     "nohup",  "builtin",
                        "unbuffer", "noglob",   "nocorrect", "time",     "command", "exec",
                        "arch",    "busybox",   "timeout",   "stdbuf",   "ionice", "caffeinate",
                        "taskset", "chrt",      "setsid",    "aws-vault", "op",    "doppler",
                        "infisical", "chamber", "sops",      "envchain", "saml2aws"});
  t->record_wrapper_set = t->Names(t->record_wrappers);

  struct ShapeSpec {
    std::string_view name;
    FixedList<std::string_view, 12> value_flags;
    int operands = 0;
    std::string_view subcommand;
  };
  const ShapeSpec shape_specs[] = {
      {"taskset", {}, 1, ""},
      {"chrt", {}, 1, ""},
      {"arch", {}, 0, ""},
      {"aws-vault", {}, 1, "exec"},
      {"chamber", {}, 1, "exec"},
      {"sops", {}, 1, "exec-env"},
      {"envchain", {}, 1, ""},
      {"sudo", {"-u", "-g", "-h", "-p", "-C", "-D", "-r", "-t", "-U", "-T"}, 0, ""},
      {"doas", {"-u", "-C"}, 0, ""},
      {"env", {"-u", "-C", "-S", "--unset", "--chdir", "--split-string"}, 0, ""},
      {"nice", {"-n", "--adjustment"}, 0, ""},
      {"timeout", {"-s", "-k", "--signal", "--kill-after"}, 1, ""},
      {"stdbuf", {"-i", "-o", "-e"}, 0, ""},
      {"ionice", {"-c", "-n", "-p", "--class", "--classdata"}, 0, ""},
      {"exec", {"-a"}, 0, ""},
      {"op", {"--env-file"}, 0, "run"},
      {"doppler", {"-p", "-c", "--project", "--config"}, 0, "run"},
      {"infisical", {"--env", "--path", "--projectId"}, 0, "run"},
      {"saml2aws", {"-a", "--idp-account"}, 0, "exec"},
  };
  for (const ShapeSpec& w : shape_specs) {
    WrapperShape shape;
    shape.value_flags = t->List<12>(w.value_flags);
    shape.operands = w.operands;
    shape.subcommand = t->Intern(w.subcommand);
    t->wrapper_shapes.push_back({t->Intern(w.name), shape});
  }

  struct InterpreterSpec {
    FixedList<std::string_view, 3> names;
    FixedList<std::string_view, 2> name_prefixes;
    bool fold_lower = false;
    NameSet inline_flags;
    FixedList<std::string_view, 2> inline_prefixes;
    std::string_view inline_cluster_letters;
    NameSet takes_arg;
  };
  const InterpreterSpec interpreter_specs[] = {
      {.name_prefixes = {"python", "pypy"}, .inline_cluster_letters = "c",
       .takes_arg = t->Names({"-W", "-X", "-Q"})},
      {.names = {"node", "nodejs", "bun"},
       .inline_flags = t->Names({"-e", "-p", "-ep", "-pe", "--eval", "--print"}),
       .inline_prefixes = {"--eval=", "--print="},
       .takes_arg = t->Names({"-r", "--require", "--import", "--loader"})},
      {.names = {"perl"}, .inline_cluster_letters = "eE", .takes_arg = t->Names({"-I", "-M", "-m"})},
      {.names = {"ruby"}, .inline_cluster_letters = "eE", .takes_arg = t->Names({"-I", "-r"})},
      {.names = {"php"}, .inline_flags = t->Names({"-r", "--run", "-R", "-B", "-E"})},
      {.names = {"osascript"}, .inline_flags = t->Names({"-e"})},
      {.names = {"pwsh", "powershell"}, .fold_lower = true,
       .inline_flags = t->Names({"-c", "-e", "/c", "-ec", "-enc", "-command", "-encodedcommand"}),
       .takes_arg = t->Names({"-executionpolicy", "-workingdirectory", "-configurationname"})},
      {.names = {"expect"}, .inline_flags = t->Names({"-c"}), .takes_arg = t->Names({"-f"})},
      {.names = {"lua", "luajit"}, .inline_flags = t->Names({"-e"}), .takes_arg = t->Names({"-l"})},
      {.names = {"Rscript", "rscript"}, .inline_flags = t->Names({"-e"})},
  };
  for (const InterpreterSpec& w : interpreter_specs) {
    InterpreterRow row;
    row.names = t->List<3>(w.names);
    row.name_prefixes = t->List<2>(w.name_prefixes);
    row.fold_lower = w.fold_lower;
    row.inline_flags = w.inline_flags;
    row.inline_prefixes = t->List<2>(w.inline_prefixes);
    row.inline_cluster_letters = t->Intern(w.inline_cluster_letters);
    row.takes_arg = w.takes_arg;
    t->interpreters.push_back(row);
  }
}

constinit const Tables kTables{};

namespace {

constinit const WrapperShape kNoShape{};

}  // namespace

const WrapperRow* Tables::Wrapper(std::string_view name) const {
  for (const WrapperRow& row : wrappers) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const WrapperShape& Tables::Shape(std::string_view name) const {
  for (const auto& [n, shape] : wrapper_shapes) {
    if (n == name) return shape;
  }
  return kNoShape;
}

const InterpreterRow* Tables::Interpreter(std::string_view name) const {
  for (const InterpreterRow& row : interpreters) {
    for (std::string_view n : row.names) {
      if (n == name) return &row;
    }
  }
  for (const InterpreterRow& row : interpreters) {
    for (std::string_view p : row.name_prefixes) {
      if (name.starts_with(p)) return &row;
    }
  }
  return nullptr;
}

bool IsWrapper(std::string_view name) { return GetTables().record_wrapper_set.Has(name); }

}  // namespace tovra::shellwords
