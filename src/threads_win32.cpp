/*
 * Backs the shared lock, signal and thread types with Windows slim locks, condition variables and
 * CreateThread, working in place on the pointer each Lock or Signal holds.
 */
#include "threads.hpp"

#include <cstddef>
#include <windows.h>

namespace riganda::platform {

static_assert(sizeof(SRWLOCK) == sizeof(Lock) && sizeof(CONDITION_VARIABLE) == sizeof(Signal));

namespace {

// See threads_posix.cpp: the writer's calls go no deeper than WriteFile.
inline constexpr std::size_t thread_stack_size = std::size_t{256} * 1024;

PSRWLOCK system_lock(Lock& lock) { return reinterpret_cast<PSRWLOCK>(&lock.state); }
PCONDITION_VARIABLE system_signal(Signal& signal) { return reinterpret_cast<PCONDITION_VARIABLE>(&signal.state); }

// Receives the address of the caller's Thread, not a copy, so that object must stay in place until
// the thread is joined.
DWORD WINAPI run_body(LPVOID context) {
  Thread& thread = *static_cast<Thread*>(context);
  thread.body(thread.context);
  return 0;
}

} // namespace

void acquire(Lock& lock) { AcquireSRWLockExclusive(system_lock(lock)); }

void release(Lock& lock) { ReleaseSRWLockExclusive(system_lock(lock)); }

// The final 0 says that the lock is held exclusively, which is how acquire takes it.
void wait_for(Signal& signal, Lock& lock) {
  SleepConditionVariableSRW(system_signal(signal), system_lock(lock), INFINITE, 0);
}

void wake(Signal& signal) { WakeConditionVariable(system_signal(signal)); }

bool start_thread(Thread& thread) {
  // The size is what the thread reserves, not what it commits at once.
  thread.handle =
      CreateThread(nullptr, thread_stack_size, run_body, &thread, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  return thread.handle != nullptr;
}

// Needs a start_thread that returned true; closing the handle here keeps it from leaking.
void join_thread(Thread& thread) {
  WaitForSingleObject(thread.handle, INFINITE);
  CloseHandle(thread.handle);
  thread.handle = nullptr;
}

} // namespace riganda::platform
