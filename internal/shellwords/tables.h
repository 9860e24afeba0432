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
#include <cstdint>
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

  // In a constant initialiser an overfull list does not compile.
  constexpr void push_back(const T& item) {
    if (size_ == N) throw std::length_error("FixedList: more items than its capacity");
    items_[size_++] = item;
  }

  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T& operator[](std::size_t i) const { return items_[i]; }

  template <class U>
  friend bool operator==(const FixedList& a, const std::vector<U>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const T& x, const U& y) { return x == y; });
  }

 private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

struct Tables;

// A text of the tables' character pool (Tables::chars): where it starts and
// how long it is. Two small numbers rather than a pointer, so that the
// constant holds nothing the program has to relocate when it starts (each
// page of it holding a pointer is a page copied at every start).
class Text {
 public:
  constexpr Text() = default;
  constexpr bool empty() const { return len_ == 0; }
  std::string_view view() const;
  operator std::string_view() const { return view(); }
  friend bool operator==(Text a, std::string_view b) { return a.view() == b; }

 private:
  friend struct Tables;
  constexpr Text(std::uint16_t at, std::uint16_t len) : at_(at), len_(len) {}

  std::uint16_t at_ = 0;
  std::uint16_t len_ = 0;
};

// A set of exact, case-sensitive texts, kept sorted: one run of the tables'
// name pool (Tables::name_pool). Every text of every set sits in that one
// pool rather than in a fixed-size array per set, so the constant is small.
class NameSet {
 public:
  constexpr NameSet() = default;
  bool Has(std::string_view name) const;
  constexpr std::size_t Size() const { return size_; }

 private:
  friend struct Tables;
  constexpr NameSet(std::uint16_t first, std::uint16_t size) : first_(first), size_(size) {}

  std::uint16_t first_ = 0;
  std::uint16_t size_ = 0;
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
  Text name;
  StripKind kind{};
  NameSet value_flags;  // for kFlagsOnly and kFlagsThenPositional; empty: none
  Text subcommand;      // for kSubcommandInjector
};

// How the command record steps over a wrapper's own words.
struct WrapperShape {
  FixedList<Text, 12> value_flags;
  int operands = 0;
  Text subcommand;  // empty: none
};

// Which options of an interpreter carry inline code and which consume the
// next word. A row matches by exact name or by name prefix; with fold_lower
// the option word is compared in lower case.
struct InterpreterRow {
  FixedList<Text, 3> names;
  FixedList<Text, 2> name_prefixes;
  bool fold_lower = false;
  NameSet inline_flags;
  FixedList<Text, 2> inline_prefixes;  // "--eval=" ...
  Text inline_cluster_letters;        // a short cluster holding one of these
  NameSet takes_arg;
};

struct Tables {
  constexpr Tables();
  // Texts and sets are read through the pools of the one instance, kTables.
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
  FixedList<Text, 16> git_command_key_suffixes;  // walked in order
  // Programs that only wrap another program, in the command record's order.
  FixedList<WrapperRow, 32> wrappers;
  FixedList<Text, 32> record_wrappers;
  NameSet record_wrapper_set;
  FixedList<std::pair<Text, WrapperShape>, 24> wrapper_shapes;
  FixedList<InterpreterRow, 12> interpreters;
  // An empty set, for "no value options".
  NameSet none;

  // The texts of every set above, each set's run sorted and without
  // duplicates, as texts of the character pool.
  static constexpr std::size_t kNamePoolCapacity = 432;
  std::array<Text, kNamePoolCapacity> name_pool{};
  std::size_t name_pool_used = 0;
  // The characters of every text above.
  static constexpr std::size_t kCharCapacity = 6144;
  std::array<char, kCharCapacity> chars{};
  std::size_t chars_used = 0;

  const WrapperRow* Wrapper(std::string_view name) const;
  // The row of name, or the empty shape.
  const WrapperShape& Shape(std::string_view name) const;
  const InterpreterRow* Interpreter(std::string_view name) const;

 private:
  // The text s, laid down in the character pool.
  constexpr Text Intern(std::string_view s) {
    // In a constant initialiser an overfull pool does not compile.
    if (s.size() > kCharCapacity - chars_used) throw std::length_error("Tables: more text than the pool holds");
    const std::size_t at = chars_used;
    for (char c : s) chars[chars_used++] = c;
    return Text(static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(s.size()));
  }
  constexpr Text Intern(Text t) { return t; }
  // A text of this instance, readable while it is being built.
  constexpr std::string_view In(Text t) const { return std::string_view(chars.data() + t.at_, t.len_); }

  // A list of the given texts, laid down in the pool, in their order.
  template <std::size_t N, class Range>
  constexpr FixedList<Text, N> List(const Range& items) {
    FixedList<Text, N> out;
    for (const auto& item : items) out.push_back(Intern(item));
    return out;
  }
  template <std::size_t N>
  constexpr FixedList<Text, N> List(std::initializer_list<std::string_view> items) {
    return List<N, std::initializer_list<std::string_view>>(items);
  }

  // A set of the given texts, laid down in the pool.
  template <class Range>
  constexpr NameSet Names(const Range& names) {
    const std::size_t first = name_pool_used;
    for (const auto& n : names) {
      // In a constant initialiser an overfull pool does not compile.
      if (name_pool_used == kNamePoolCapacity) throw std::length_error("Tables: more names than the pool holds");
      name_pool[name_pool_used++] = Intern(n);
    }
    auto begin = name_pool.begin() + static_cast<std::ptrdiff_t>(first);
    auto end = name_pool.begin() + static_cast<std::ptrdiff_t>(name_pool_used);
    std::sort(begin, end, [this](Text a, Text b) { return In(a) < In(b); });
    // Duplicates count once, as in a set.
    name_pool_used = static_cast<std::size_t>(
        std::unique(begin, end, [this](Text a, Text b) { return In(a) == In(b); }) - name_pool.begin());
    return NameSet(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(name_pool_used - first));
  }
  constexpr NameSet Names(std::initializer_list<std::string_view> names) {
    return Names<std::initializer_list<std::string_view>>(names);
  }
};

// The one instance, a constant.
extern const Tables kTables;
inline const Tables& GetTables() { return kTables; }

inline std::string_view Text::view() const { return std::string_view(kTables.chars.data() + at_, len_); }

inline bool NameSet::Has(std::string_view name) const {
  const Text* begin = kTables.name_pool.data() + first_;
  const Text* end = begin + size_;
  const Text* it = std::lower_bound(begin, end, name, [](Text a, std::string_view b) { return a.view() < b; });
  return it != end && it->view() == name;
}

// Membership in the command record's wrapper list.
bool IsWrapper(std::string_view name);

}  // namespace tovra::shellwords
