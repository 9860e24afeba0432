// Runs a function on a thread with a small stack, so that a test shows an
// analysis keeps its nesting off the call stack.
#pragma once

#include <pthread.h>

#include <functional>

namespace tovra::inferpaths::testing {

inline void RunOnSmallStack(const std::function<void()>& fn, std::size_t stack_bytes = 256 * 1024) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto call = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&fn)) == 0) {
    pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
}

}  // namespace tovra::inferpaths::testing
