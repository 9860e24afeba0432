// Helpers for background loops: a std::jthread body that wakes on an interval
// and ends promptly when its stop token is requested.
//
//   std::jthread writer([this](std::stop_token st) {
//     task::RunEvery(st, 10s, [this] { WriteLaneState(); });
//   });
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "internal/errors/error.h"

namespace tovra::task {

inline constexpr Sentinel kErrBadInterval{"loop interval must be positive"};

// Calls fn once per interval until stop is requested; the first call comes one
// interval after the start. A tick missed because fn ran long is dropped, not
// made up. Returns (success) within a moment of the stop request, also in the
// middle of a wait; fn itself is not interrupted. A non-positive interval is
// refused with kErrBadInterval before fn ever runs.
Status RunEvery(std::stop_token stop, std::chrono::nanoseconds interval, const std::function<void()>& fn);

// Sleeps for d or until stop is requested; true when the full time passed.
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d);
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t);

}  // namespace tovra::task
