// A bounded, thread-safe ring of byte payloads that drops its oldest payload
// to make room when full: an offline buffer for items that failed to send.
//
//   auto ring = buffer::Ring::Create(512);       // refuses a capacity below 1
//   if (ring) (*ring)->Push(std::move(payload));  // true: the oldest was dropped
//   for (std::string& p : (*ring)->Drain()) Resend(p);
//
// Payloads are moved in and moved out, never copied. Every member is safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::buffer {

inline constexpr Sentinel kErrBadCapacity{"buffer: ring capacity must be at least 1"};

class Ring {
 public:
  // A ring of `capacity` slots. A capacity below 1 is refused with
  // kErrBadCapacity (a ring with no slot could hold nothing and its slot
  // arithmetic would divide by zero).
  static Result<std::unique_ptr<Ring>> Create(int64_t capacity);

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Stores the payload; true when the ring was full and its oldest payload was
  // dropped to make room.
  bool Push(std::string payload);
  // Removes and returns every payload, oldest first; empty when none is held.
  std::vector<std::string> Drain();

  // Payloads held, 0 to Cap().
  std::size_t Len() const;
  // The capacity; fixed for the ring's life, read without the lock.
  std::size_t Cap() const { return cap_; }
  // Whether Len() equals Cap().
  bool IsFull() const;

 private:
  explicit Ring(std::size_t capacity);

  mutable std::mutex mu_;
  std::vector<std::string> data_;  // guarded by mu_; its size is cap_
  std::size_t head_ = 0;           // slot of the oldest payload
  std::size_t tail_ = 0;           // slot the next payload fills
  std::size_t len_ = 0;
  const std::size_t cap_;
};

}  // namespace tovra::buffer
