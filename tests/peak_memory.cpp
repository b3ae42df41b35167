// Runs a command and writes its peak resident memory, in KiB, to a file.
//
//   riganda_peak_memory REPORT COMMAND [ARG...]
//
// A child of the test program cannot measure itself: Linux counts the
// memory of the process that forked it, the whole test program, as the
// child's own peak, across the exec. This small program stands between
// them: the command is its child, and starts from its few pages. It exits
// with the command's status, or 128 and the signal that ended it.
#include <cerrno>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: riganda_peak_memory REPORT COMMAND [ARG...]\n", stderr);
    return 125;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    return 126;
  }
  if (child == 0) {
    ::execvp(argv[2], argv + 2);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      return 126;
    }
  }
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) {
    return 126;
  }
  std::fprintf(report, "%ld\n", usage.ru_maxrss);
  std::fclose(report);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
