// Error values of the whole tree: an immutable chain of messages with an
// optional cause, an optional sentinel identity, an optional system error
// code and an optional typed detail. Nothing here throws.
//
//   Error(kErrNotClean)                 the sentinel itself
//   Wrap(err, "read config")            "read config: <err>"
//   WrapAs(err, "custom text")          text chosen by the caller, err kept as cause
//   Is(err, kErrNotClean)               sees through every wrap
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace tovra {

// A sentinel error, identified by its address. Declare one per failure kind as
//   inline constexpr Sentinel kErrThing{"pkg: thing went wrong"};
struct Sentinel {
  std::string_view text;
};

// Extra typed information an error can carry, found again with As.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string text);
  // The sentinel itself, as an error value (Is(Error(s), s) holds).
  Error(const Sentinel& sentinel);  // NOLINT: implicit by design
  // A system error: text "<what>: <strerror>", code kept for IsNotExist etc.
  static Error FromErrno(int errnum, std::string_view what);
  static Error FromCode(std::error_code code, std::string text);

  // The full text, causes included.
  const std::string& Text() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const;
  // This node's own sentinel (not the chain's), or nullptr.
  const Sentinel* OwnSentinel() const;
  // This node's own code (empty when none).
  std::error_code OwnCode() const;
  const ErrorDetail* OwnDetail() const;

  // A copy of this error carrying the given detail.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  // Two values are the same error when they share one node (copies of one value).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error Wrap(const Error& cause, std::string_view prefix);
  friend Error WrapAs(const Error& cause, std::string text);
  std::shared_ptr<const Node> node_;
};

// "prefix: <cause text>", with cause kept.
Error Wrap(const Error& cause, std::string_view prefix);
// A new text chosen by the caller (it normally contains the cause's text), cause kept.
Error WrapAs(const Error& cause, std::string text);

// True when any error of the chain is the sentinel.
bool Is(const Error& err, const Sentinel& target);
// True when any error of the chain is the same value as target.
bool Is(const Error& err, const Error& target);
// True when any error of the chain carries the condition.
bool Is(const Error& err, std::errc condition);
// The first detail of type T along the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const auto* d = dynamic_cast<const T*>(e->OwnDetail())) return d;
  }
  return nullptr;
}

// Recognisable conditions that survive wrapping.
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr Sentinel kErrCanceled{"context canceled"};
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);
bool IsTimeout(const Error& err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
// Shorthand for a formatted new error.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tovra

template <>
struct fmt::formatter<tovra::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovra::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
