#include "internal/dashboard/streams.h"

#include <algorithm>

#include "internal/dashboard/json_answer.h"

namespace tovra::dashboard {
namespace {

// How often a waiting stream looks whether its client has left.
constexpr std::chrono::milliseconds kClientCheck{250};

}  // namespace

bool ClientQueue::TryPut(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(message));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> ClientQueue::Pop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [this] { return !q_.empty() || closed_; });
  if (q_.empty()) return std::nullopt;
  std::string m = std::move(q_.front());
  q_.pop_front();
  return m;
}

void ClientQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ClientQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t ClientQueue::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

std::shared_ptr<ClientQueue> StreamClients::Add(std::size_t capacity) {
  auto q = std::make_shared<ClientQueue>(capacity);
  std::lock_guard lock(mu_);
  queues_.push_back(q);
  return q;
}

void StreamClients::Remove(const std::shared_ptr<ClientQueue>& q) {
  std::lock_guard lock(mu_);
  queues_.erase(std::remove(queues_.begin(), queues_.end(), q), queues_.end());
  q->Close();
}

void StreamClients::Broadcast(const std::string& message) {
  std::lock_guard lock(mu_);
  for (const auto& q : queues_) (void)q->TryPut(message);
}

bool StreamClients::Any() const {
  std::lock_guard lock(mu_);
  return !queues_.empty();
}

std::size_t StreamClients::Count() const {
  std::lock_guard lock(mu_);
  return queues_.size();
}

void WriteEvent(ResponseWriter& w, const std::string& message) {
  w.Write("data: ");
  w.Write(message);
  w.Write("\n\n");
}

void ServeStream(ResponseWriter& w, StreamClients& clients, std::size_t capacity,
                 const std::function<void(ResponseWriter&)>& greet) {
  if (!w.CanFlush()) return WritePlain(w, 500, "streaming not supported");
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  std::shared_ptr<ClientQueue> q = clients.Add(capacity);
  greet(w);
  while (!w.ClientGone()) {
    std::optional<std::string> m = q->Pop(kClientCheck);
    if (!m) {
      if (q->Closed()) break;
      continue;
    }
    WriteEvent(w, *m);
    if (!w.Flush()) break;
  }
  clients.Remove(q);
}

}  // namespace tovra::dashboard
