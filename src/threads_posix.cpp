#include "threads.hpp"

#include <cstddef>

namespace riganda::platform {

namespace {

// The writer's calls go no deeper than write() and poll(): a small stack
// keeps the address space a run asks for small too (only the pages used
// count towards its memory either way). The sanitizers' builds want more
// of it than the program does.
inline constexpr std::size_t thread_stack_size = std::size_t{256} * 1024;

void* run_body(void* context) {
  Thread& thread = *static_cast<Thread*>(context);
  thread.body(thread.context);
  return nullptr;
}

} // namespace

void acquire(Lock& lock) { ::pthread_mutex_lock(&lock.mutex); }

void release(Lock& lock) { ::pthread_mutex_unlock(&lock.mutex); }

void wait_for(Signal& signal, Lock& lock) { ::pthread_cond_wait(&signal.condition, &lock.mutex); }

void wake(Signal& signal) { ::pthread_cond_signal(&signal.condition); }

bool start_thread(Thread& thread) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    return false;
  }
  // Refused where the system wants more (a page size larger than its
  // default minimum): its default stack is as good.
  ::pthread_attr_setstacksize(&attributes, thread_stack_size);
  const bool started = ::pthread_create(&thread.id, &attributes, run_body, &thread) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

void join_thread(Thread& thread) { ::pthread_join(thread.id, nullptr); }

} // namespace riganda::platform
