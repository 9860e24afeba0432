// The analyser's fixed vocabulary: option sets, program-name sets, the
// wrapper table with the stripper each row uses, the command record's
// wrapper shapes and the interpreter option rows. The one instance is a
// constant, laid down by the compiler: nothing is built when a process
// starts or on first use, and nothing is ever changed or released (analyses
// that outlived their caller's deadline may still be reading it).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::shellwords {

// A list of at most N items that can be a compile-time constant.
template <class T, std::size_t N>
class FixedList {
 public:
  using value_type = T;
  using iterator = const T*;
  using const_iterator = const T*;

  constexpr FixedList() = default;
  constexpr FixedList(std::initializer_list<T> items) {
    // In a constant initialiser an overfull list does not compile.
    if (items.size() > N) throw std::length_error("FixedList: more items than its capacity");
    for (const T& item : items) items_[size_++] = item;
  }

  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T& operator[](std::size_t i) const { return items_[i]; }

  friend constexpr bool operator==(const FixedList& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

// A set of exact, case-sensitive texts, kept sorted: a view of one run of
// the tables' name pool (Tables::Names). Every text of every set sits in
// that one pool rather than in a fixed-size array per set, so the constant
// is a few pages, and each page of it holding a pointer is a page the
// program copies when it relocates itself at start.
class NameSet {
 public:
  constexpr NameSet() = default;
  constexpr bool Has(std::string_view name) const {
    const std::string_view* end = names_ + size_;
    const std::string_view* it = std::lower_bound(names_, end, name);
    return it != end && *it == name;
  }
  constexpr std::size_t Size() const { return size_; }

 private:
  friend struct Tables;
  constexpr NameSet(const std::string_view* names, std::size_t size) : names_(names), size_(size) {}

  const std::string_view* names_ = nullptr;
  std::size_t size_ = 0;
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
  FixedList<std::string_view, 12> value_flags;
  int operands = 0;
  std::string_view subcommand;  // empty: none
};

// Which options of an interpreter carry inline code and which consume the
// next word. A row matches by exact name or by name prefix; with fold_lower
// the option word is compared in lower case.
struct InterpreterRow {
  FixedList<std::string_view, 3> names;
  FixedList<std::string_view, 2> name_prefixes;
  bool fold_lower = false;
  NameSet inline_flags;
  FixedList<std::string_view, 2> inline_prefixes;  // "--eval=" ...
  std::string_view inline_cluster_letters;        // a short cluster holding one of these
  NameSet takes_arg;
};

struct Tables {
  constexpr Tables();
  // The sets point into the pool of this instance.
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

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
  FixedList<std::string_view, 16> git_command_key_suffixes;  // walked in order
  // Programs that only wrap another program, in the command record's order.
  FixedList<WrapperRow, 32> wrappers;
  FixedList<std::string_view, 32> record_wrappers;
  NameSet record_wrapper_set;
  FixedList<std::pair<std::string_view, WrapperShape>, 24> wrapper_shapes;
  FixedList<InterpreterRow, 12> interpreters;
  // An empty set, for "no value options".
  NameSet none;

  // The texts of every set above, each set's run sorted and without
  // duplicates.
  static constexpr std::size_t kNamePoolCapacity = 432;
  std::array<std::string_view, kNamePoolCapacity> name_pool{};
  std::size_t name_pool_used = 0;

  const WrapperRow* Wrapper(std::string_view name) const;
  // The row of name, or the empty shape.
  const WrapperShape& Shape(std::string_view name) const;
  const InterpreterRow* Interpreter(std::string_view name) const;

 private:
  // A set of the given texts, laid down in the pool.
  template <class Range>
  constexpr NameSet Names(const Range& names) {
    const std::size_t first = name_pool_used;
    for (std::string_view n : names) {
      // In a constant initialiser an overfull pool does not compile.
      if (name_pool_used == kNamePoolCapacity) throw std::length_error("Tables: more names than the pool holds");
      name_pool[name_pool_used++] = n;
    }
    auto begin = name_pool.begin() + static_cast<std::ptrdiff_t>(first);
    auto end = name_pool.begin() + static_cast<std::ptrdiff_t>(name_pool_used);
    std::sort(begin, end);
    // Duplicates count once, as in a set.
    name_pool_used = static_cast<std::size_t>(std::unique(begin, end) - name_pool.begin());
    return NameSet(name_pool.data() + first, name_pool_used - first);
  }
  constexpr NameSet Names(std::initializer_list<std::string_view> names) {
    return Names<std::initializer_list<std::string_view>>(names);
  }
};

// The one instance, a constant.
const Tables& GetTables();

// Membership in the command record's wrapper list.
bool IsWrapper(std::string_view name);

}  // namespace tovra::shellwords
