// The client side of the live streams: one bounded queue of encoded messages
// per connected client, the set of a stream's queues with its try-put
// broadcast, and the handler loop that greets a client and then copies what
// arrives on its queue to it, one "data: <message>\n\n" event per message,
// flushed, until the client leaves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/dashboard/http.h"

namespace tovra::dashboard {

inline constexpr std::size_t kAuditClientQueue = 16;
inline constexpr std::size_t kGraphClientQueue = 32;
inline constexpr std::size_t kHTTPClientQueue = 64;

// A bounded queue of messages for one client. Safe from any thread.
class ClientQueue {
 public:
  explicit ClientQueue(std::size_t capacity) : capacity_(capacity) {}
  // Adds the message when there is room; false (the message lost) when the
  // queue is full or closed. Never waits.
  bool TryPut(std::string message);
  // The oldest message, waiting at most `wait`; nullopt when none arrived in
  // time or the queue is closed and empty.
  std::optional<std::string> Pop(std::chrono::milliseconds wait);
  void Close();
  bool Closed() const;
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The queues of one stream under one lock.
class StreamClients {
 public:
  std::shared_ptr<ClientQueue> Add(std::size_t capacity);
  // Removes the queue from the set, then closes it.
  void Remove(const std::shared_ptr<ClientQueue>& q);
  // Offers the message to every queue, under the lock for the whole round.
  void Broadcast(const std::string& message);
  bool Any() const;
  std::size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ClientQueue>> queues_;
};

// Writes one event: "data: ", the message, two line feeds.
void WriteEvent(ResponseWriter& w, const std::string& message);

// A stream handler: 500 "streaming not supported" when the writer cannot
// flush (and no client is registered); else the event-stream headers, a
// queue of that capacity in the set, the greeting (which writes and flushes
// its events), then every queued message until the client leaves or a write
// fails. The queue leaves the set on the way out.
void ServeStream(ResponseWriter& w, StreamClients& clients, std::size_t capacity,
                 const std::function<void(ResponseWriter&)>& greet);

}  // namespace tovra::dashboard
