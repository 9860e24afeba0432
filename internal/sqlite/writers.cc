#include "internal/sqlite/writers.h"

namespace tovra::sqlite {

bool OpenCount::Join() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++opens_;
  return true;
}

bool OpenCount::Leave() {
  std::lock_guard lock(mu_);
  if (closed_ || opens_ == 0) return false;
  return --opens_ == 0;
}

bool OpenCount::MarkClosed() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  return true;
}

bool OpenCount::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Writers& Writers::Process() {
  static Writers* w = new Writers();
  return *w;
}

Result<std::shared_ptr<void>> Writers::FindLocked(const std::string& real, const std::type_info& type) {
  auto it = open_.find(real);
  if (it == open_.end()) return std::shared_ptr<void>();
  std::shared_ptr<void> live = it->second.store.lock();
  if (live && it->second.type != std::type_index(type)) {
    return Fail(Errorf("sqlite: {} is already open as another store", real));
  }
  if (live && it->second.join(live.get())) return live;
  open_.erase(it);
  return std::shared_ptr<void>();
}

void Writers::EraseLocked(const std::string& real, const void* store) {
  auto it = open_.find(real);
  if (it == open_.end()) return;
  std::shared_ptr<void> alive = it->second.store.lock();
  if (!alive || alive.get() == store) open_.erase(it);
}

}  // namespace tovra::sqlite
