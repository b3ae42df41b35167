// The one thread a run may start beside its own, and what the two share to
// hand blocks of output over: a lock and two signals. These are the
// system's own (POSIX threads; on Windows its threads, slim locks and
// condition variables): a thread the system cannot give is then a failure
// to answer, which the run meets by writing its blocks itself, rather than
// an exception that would end it.
//
// The thread's functions live apart from the platform layer's input and
// output, since the tests and the fuzzer that play scripted input and
// output in place of those run the writer thread for real.
#pragma once

#ifndef _WIN32
#include <pthread.h>
#endif

namespace riganda::platform {

#ifdef _WIN32
// An SRWLOCK and a CONDITION_VARIABLE are one pointer each, zero before
// their first use (threads_win32.cpp holds them to that).
struct Lock {
  void* state = nullptr;
};
struct Signal {
  void* state = nullptr;
};
#else
struct Lock {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};
struct Signal {
  pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
};
#endif

// A second thread: it runs body(context) and ends.
struct Thread {
  void (*body)(void*) = nullptr;
  void* context = nullptr;
#ifdef _WIN32
  void* handle = nullptr;
#else
  pthread_t id{};
#endif
};

void acquire(Lock& lock);
void release(Lock& lock);
// With the lock held: releases it until the signal is given, then holds it
// again. It may also return without a signal; the caller asks again
// whether what it waits for has come.
void wait_for(Signal& signal, Lock& lock);
// Wakes a thread waiting for the signal, if one is.
void wake(Signal& signal);

// Starts `thread`, with a small stack of its own; false when the system
// has no thread to give.
bool start_thread(Thread& thread);
// Waits for a started thread to end.
void join_thread(Thread& thread);

} // namespace riganda::platform
