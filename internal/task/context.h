// Context: cancellation plus an optional deadline, handed down a call chain.
// Cancelling a context cancels every context derived from it; a derived
// context never outlives its parent's deadline.
//
//   task::Context ctx = task::WithTimeout(parent, 200ms);
//   if (auto err = ctx.Err()) return Fail(*err);  // canceled or deadline exceeded
//
// A Context is a cheap shared handle: copies see the same state, and every
// member is safe to call from any thread. Derived contexts hold their parent
// alive; nothing needs releasing by hand.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "internal/errors/error.h"

namespace tovra::task {

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context() = default;

  // Cancels this context and everything derived from it, with kErrCanceled.
  // The first cancellation's reason sticks; later calls do nothing. A no-op on
  // the background context.
  void Cancel() const;

  // Requested once the context is cancelled or its deadline passes (a shared
  // timer thread requests it at the deadline, so waits on the token alone end
  // in time). The background context's token can never be requested. A forked
  // child that does not exec has no timer thread: there only Done(), Err() and
  // the waits below see deadlines.
  std::stop_token stop_token() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Nothing while live; then an error that Is(.., kErrCanceled) or
  // Is(.., kErrDeadlineExceeded), whichever ended the context first.
  std::optional<Error> Err() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Time left before the deadline (zero once past); nothing without a deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Context NewChild(const Context& parent, std::optional<std::chrono::steady_clock::time_point> deadline,
                          std::stop_token stop);
  std::shared_ptr<State> state_;  // null: background
};

// The root of every chain.
Context Background();
// A child that Cancel() ends early.
Context WithCancel(const Context& parent);
// A child whose deadline is now + d (or the parent's, when earlier). d <= 0
// gives a context that is already done with kErrDeadlineExceeded.
Context WithTimeout(const Context& parent, std::chrono::nanoseconds d);
// A child whose deadline is `deadline` (or the parent's, when earlier).
Context WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
// A child that is also cancelled (kErrCanceled) when `stop` is requested: the
// bridge from a std::jthread's token to calls that take a Context.
Context WithStopToken(const Context& parent, std::stop_token stop);

// Sleeps until the time has passed (success) or ctx ends first (ctx's error).
Status SleepFor(const Context& ctx, std::chrono::nanoseconds d);
Status WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point t);

}  // namespace tovra::task
