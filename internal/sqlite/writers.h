// One read-write store per database file in the process: every component that
// opens a file for writing shares the one store, and so its one writer.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "internal/errors/error.h"
#include "internal/sqlite/open.h"

namespace tovra::sqlite {

// How many openers share one store, and whether it is closed. Starts with one
// opener.
class OpenCount {
 public:
  // One more opener; false once the store is closed.
  bool Join();
  // One opener fewer; true when that was the last of a store not yet closed,
  // whose file is then to be closed.
  bool Leave();
  // Marks the store closed; true the first time only, so a close runs once.
  bool MarkClosed();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  int opens_ = 1;
  bool closed_ = false;
};

// A store whose openers are counted: each successful open is matched by one
// Close, and the last one closes the file.
template <class T>
concept CountedStore = requires(T& t) {
  { t.open_count() } -> std::same_as<OpenCount&>;
};

// The read-write stores of this process, at most one per database file, keyed
// by the file's real path (RealDBPath), so every spelling of one file (through
// a linked folder, with "." or "..") reaches the same store. A counted store
// is shared until its last opener's Close; any other (a shared connection) is
// shared while anyone holds it. Read-only handles are never registered.
class Writers {
 public:
  // The process's one registry.
  static Writers& Process();

  // The store of path's file: the registered one, with one opener more, or
  // else the one open(real_path) makes (Result<std::shared_ptr<T>>), then
  // registered. The registry's lock is held throughout, so concurrent opens of
  // one file make one store; open must not use the registry itself. A file
  // registered for a store of another type fails.
  template <class T, class OpenFn>
  Result<std::shared_ptr<T>> Open(std::string_view path, OpenFn&& open) {
    const std::string real = RealDBPath(path);
    std::lock_guard lock(mu_);
    auto live = FindLocked(real, typeid(T));
    if (!live) return Fail(live.error());
    if (*live) return std::static_pointer_cast<T>(std::move(*live));
    Result<std::shared_ptr<T>> made = open(real);
    if (!made) return made;
    bool (*join)(void*) = [](void*) { return true; };
    if constexpr (CountedStore<T>) join = [](void* s) { return static_cast<T*>(s)->open_count().Join(); };
    open_.insert_or_assign(real, Entry{std::weak_ptr<void>(*made), std::type_index(typeid(T)), join});
    return made;
  }

  // One opener of a counted store leaves. The last unregisters it and runs
  // close() (a Status), still under the registry's lock, so an open of the same
  // file waits until the file is really closed. Nothing when already closed.
  template <CountedStore T, class CloseFn>
  Status Close(const std::string& real_path, T& store, CloseFn&& close) {
    std::lock_guard lock(mu_);
    if (!store.open_count().Leave()) return {};
    EraseLocked(real_path, static_cast<const void*>(&store));
    return close();
  }

 private:
  struct Entry {
    std::weak_ptr<void> store;
    std::type_index type;
    bool (*join)(void*);  // false: the store is closing and cannot be handed out
  };

  // The live store of real with one opener more; nullptr when there is none
  // (a dead or closed entry is dropped).
  Result<std::shared_ptr<void>> FindLocked(const std::string& real, const std::type_info& type);
  // Drops the entry of real when it is store's or dead.
  void EraseLocked(const std::string& real, const void* store);

  std::mutex mu_;
  std::map<std::string, Entry> open_;
};

}  // namespace tovra::sqlite
