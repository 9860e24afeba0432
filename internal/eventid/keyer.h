// Keyed identifiers and digests: the same inputs give the same identifier for
// the life of the process, yet identifiers cannot be linked to their inputs or
// across runs, because the key is drawn afresh in each process and is never
// stored, logged or exported. Every way of printing a Keyer shows
// "eventid.Keyer{key:[redacted]}".
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovra::eventid {

// What an identifier identifies: the first field of every MAC input and the
// prefix of every ID.
using Kind = std::string_view;

inline constexpr Kind kDrop = "drop";
inline constexpr Kind kFileActivitySummary = "fas";
inline constexpr Kind kCapTurn = "capturn";
inline constexpr Kind kCapResp = "capresp";

inline constexpr std::string_view kRedactedText = "eventid.Keyer{key:[redacted]}";

// Holds a 32-byte HMAC-SHA256 key. Never changed after it is made, so ID and
// Digest may be called from any number of threads at once. Movable, not
// copyable; the key is wiped when the Keyer is destroyed. A moved-from Keyer
// must not be used.
class Keyer {
 public:
  Keyer(Keyer&&) noexcept = default;
  Keyer& operator=(Keyer&&) noexcept = default;
  Keyer(const Keyer&) = delete;
  Keyer& operator=(const Keyer&) = delete;
  ~Keyer();

  // kind, "_", then the first 24 lower-case hexadecimal digits of the MAC
  // over the length-framed kind and fields.
  std::string ID(Kind kind, std::span<const std::string_view> fields) const;
  template <class... Fields>
    requires(std::convertible_to<const Fields&, std::string_view> && ...)
  std::string ID(Kind kind, const Fields&... fields) const {
    const std::array<std::string_view, sizeof...(Fields)> f{std::string_view(fields)...};
    return ID(kind, std::span<const std::string_view>(f));
  }

  // All 64 lower-case hexadecimal digits of the same MAC, without a prefix.
  std::string Digest(Kind kind, std::span<const std::string_view> fields) const;
  template <class... Fields>
    requires(std::convertible_to<const Fields&, std::string_view> && ...)
  std::string Digest(Kind kind, const Fields&... fields) const {
    const std::array<std::string_view, sizeof...(Fields)> f{std::string_view(fields)...};
    return Digest(kind, std::span<const std::string_view>(f));
  }

 private:
  struct Key;
  struct KeyWiper {
    void operator()(Key* k) const;
  };
  explicit Keyer(std::unique_ptr<Key, KeyWiper> key) : key_(std::move(key)) {}
  friend Keyer New();
  std::unique_ptr<Key, KeyWiper> key_;
};

// A new Keyer with 32 bytes from the system's secure random source. A failing
// random source stops the process: a predictable key would make identifiers
// linkable to their inputs.
Keyer New();

// The process-wide Keyer, made on the first call (safe when many threads call
// at once); every later call returns the same one. Producers call Process at
// each use so all identifiers of one process share one key.
const Keyer& Process();

std::ostream& operator<<(std::ostream& os, const Keyer& k);

}  // namespace tovra::eventid

// Every format spec prints the same fixed text.
template <>
struct fmt::formatter<tovra::eventid::Keyer> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const tovra::eventid::Keyer&, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", tovra::eventid::kRedactedText);
  }
};
