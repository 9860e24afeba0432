// The daemon's administrator inbox: the file-based administrator channel's
// folder ("approval/admin" under the data folder). This platform does not
// serve it (the daemon cannot tell who wrote a request file there), so the
// loop only wakes every period until it is stopped, and its two counters
// stay 0.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tovra::approval::channel {

class AdminInbox {
 public:
  // every: the options' poll period when positive, else 500 ms.
  AdminInbox(std::string data_dir, std::optional<std::uint32_t> admin_uid, std::chrono::milliseconds every);
  ~AdminInbox();

  const std::string& dir() const { return dir_; }
  std::chrono::milliseconds every() const { return every_; }
  void Start();
  // Ends the loop and waits for it up to within; false when it did not end.
  bool Stop(std::chrono::milliseconds within = std::chrono::seconds(3));
  // "approvals_admin_requests" and "approvals_admin_refused".
  std::map<std::string, std::int64_t> Counters() const;

 private:
  std::string dir_;
  std::optional<std::uint32_t> admin_uid_;
  std::chrono::milliseconds every_;
  std::atomic<std::int64_t> served_{0}, refused_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, done_ = false, started_ = false;
  std::thread loop_;
};

}  // namespace tovra::approval::channel
