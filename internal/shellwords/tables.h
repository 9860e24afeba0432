// The analyser's fixed vocabulary: option sets, program-name sets, the
// wrapper table with the stripper each row uses, the command record's
// wrapper shapes and the interpreter option rows. Built once, on first use,
// and never changed or released afterwards: analyses that outlived their
// caller's deadline may still be reading them.
#pragma once

#include <initializer_list>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tovra::shellwords {

// A set of exact, case-sensitive texts.
class NameSet {
 public:
  NameSet() = default;
  NameSet(std::initializer_list<std::string_view> names) : names_(names) {}
  explicit NameSet(const std::vector<std::string_view>& names)
      : names_(names.begin(), names.end()) {}
  bool Has(std::string_view name) const { return names_.contains(name); }
  size_t Size() const { return names_.size(); }

 private:
  std::unordered_set<std::string_view> names_;
};

// How a wrapper row finds the wrapped command behind the wrapper's words.
enum class StripKind {
  kSudo,                 // sudoOperands without a callback
  kEnv,                  // env's options, -S/--split-string and assignments
  kArch,                 // arch's options, -arch/-e/-d take a value
  kBusybox,              // the words themselves, unless an option comes first
  kCommand,              // options, but -v/-V only describe
  kTaskset,              // options and the affinity mask
  kVaultExec,            // aws-vault exec [opts] profile [--] cmd
  kChamber,              // chamber exec svc -- cmd
  kSops,                 // sops exec-env file 'cmd'
  kFlagsOnly,            // options with value_flags
  kFlagsThenPositional,  // options with value_flags, then one positional
  kSubcommandInjector,   // a subcommand, then options or "--"
};

struct WrapperRow {
  std::string_view name;
  StripKind kind;
  const NameSet* value_flags = nullptr;  // for kFlagsOnly and kFlagsThenPositional; null: none
  std::string_view subcommand;           // for kSubcommandInjector
};

// How the command record steps over a wrapper's own words.
struct WrapperShape {
  std::vector<std::string_view> value_flags;
  int operands = 0;
  std::string_view subcommand;  // empty: none
};

// Which options of an interpreter carry inline code and which consume the
// next word. A row matches by exact name or by name prefix; with fold_lower
// the option word is compared in lower case.
struct InterpreterRow {
  std::vector<std::string_view> names;
  std::vector<std::string_view> name_prefixes;
  bool fold_lower = false;
  NameSet inline_flags;
  std::vector<std::string_view> inline_prefixes;  // "--eval=" ...
  std::string_view inline_cluster_letters;        // a short cluster holding one of these
  NameSet takes_arg;
};

struct Tables {
  // Value-option sets.
  NameSet sudo_value_flags, doas_value_flags, env_value_flags, nice_value_flags,
      timeout_value_flags, exec_value_flags, stdbuf_value_flags, ionice_value_flags,
      caffeinate_value_flags, taskset_value_flags, injector_value_flags, xargs_value_flags,
      parallel_value_flags, watch_value_flags, flock_value_flags, shell_value_options,
      npx_value_flags, uv_value_flags, env_runner_value_flags, tmux_command_value_flags,
      screen_value_flags, script_value_flags;
  // Name sets.
  NameSet tmux_commands, command_env_vars, git_command_keys, shell_names, interpreter_names,
      awk_names, shell_hook_functions, reserved_words, special_parameters, effect_prefix_words;
  std::vector<std::string_view> git_command_key_suffixes;  // walked in order
  // Programs that only wrap another program, in the command record's order.
  std::vector<WrapperRow> wrappers;
  std::vector<std::string_view> record_wrappers;
  NameSet record_wrapper_set;
  std::vector<std::pair<std::string_view, WrapperShape>> wrapper_shapes;
  std::vector<InterpreterRow> interpreters;
  // An empty set, for "no value options".
  NameSet none;

  const WrapperRow* Wrapper(std::string_view name) const;
  // The row of name, or the empty shape.
  const WrapperShape& Shape(std::string_view name) const;
  const InterpreterRow* Interpreter(std::string_view name) const;
};

// The one instance, built on first use (thread-safe) and never destroyed.
const Tables& GetTables();

// Membership in the command record's wrapper list.
bool IsWrapper(std::string_view name);

}  // namespace tovra::shellwords
