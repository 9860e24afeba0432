#include "internal/approval/channel/admin_inbox.h"

namespace tovra::approval::channel {

AdminInbox::AdminInbox(std::string data_dir, std::optional<std::uint32_t> admin_uid, std::chrono::milliseconds every)
    : dir_(data_dir + "/approval/admin"),
      admin_uid_(admin_uid),
      every_(every.count() > 0 ? every : std::chrono::milliseconds(500)) {}

AdminInbox::~AdminInbox() {
  (void)Stop();
  if (loop_.joinable()) loop_.join();
}

void AdminInbox::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  loop_ = std::thread([this] {
    std::unique_lock lock(mu_);
    // Nothing to read on this platform: wake at every period until stopped.
    while (!stop_) cv_.wait_for(lock, every_);
    done_ = true;
    cv_.notify_all();
  });
}

bool AdminInbox::Stop(std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  if (!started_) return true;
  stop_ = true;
  cv_.notify_all();
  const bool ended = cv_.wait_for(lock, within, [this] { return done_; });
  lock.unlock();
  if (ended && loop_.joinable()) loop_.join();
  return ended;
}

std::map<std::string, std::int64_t> AdminInbox::Counters() const {
  return {{"approvals_admin_requests", served_.load()}, {"approvals_admin_refused", refused_.load()}};
}

}  // namespace tovra::approval::channel
