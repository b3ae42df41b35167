#include "program_runner.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace riganda::testing {

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The launcher's words, if any: what goes before everything else.
std::vector<std::string> launcher_words() {
  std::vector<std::string> words;
  std::istringstream launcher(setting("RIGANDA_LAUNCHER", ""));
  for (std::string word; launcher >> word;) {
    words.push_back(word);
  }
  return words;
}

// Reads both of the child's streams to their ends at once, so that neither
// can fill up and stall it.
void drain(int out_fd, int err_fd, Bytes& out, Bytes& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  Bytes* sinks[2] = {&out, &err};
  int open_streams = (out_fd >= 0 ? 1 : 0) + 1;
  if (out_fd < 0) {
    fds[0].fd = -1;
  }
  char chunk[65536];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
}

// The shim's log, a call a line, read to its end.
std::vector<Call> calls_in(const Bytes& log) {
  std::vector<Call> calls;
  std::istringstream lines(log);
  Call call;
  while (lines >> call.kind >> call.requested >> call.result) {
    calls.push_back(call);
  }
  if (!lines.eof()) {
    throw std::runtime_error("the shim's log is not read to its end, after " + std::to_string(calls.size()) + " calls");
  }
  return calls;
}

} // namespace

std::vector<long> results_of(const std::vector<Call>& calls, const std::string& kind) {
  std::vector<long> results;
  for (const Call& call : calls) {
    if (call.kind == kind) {
      results.push_back(call.result);
    }
  }
  return results;
}

void make_pipe(int ends[2]) {
  // pipe2() is not on every POSIX system; the tests start no process while
  // another thread makes a pipe, so setting the flag after is as good.
  if (::pipe(ends) != 0 || ::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
}

bool io_shim_works() {
  // The shim is preloaded with LD_PRELOAD and finds the real calls with
  // dlsym(RTLD_NEXT): the dynamic loaders of Linux and the BSDs do both,
  // macOS's does neither.
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
  return true;
#else
  return false;
#endif
}

bool program_is_windows() {
  std::string program = setting("RIGANDA_PROGRAM", RIGANDA_PROGRAM);
  for (char& c : program) {
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return program.ends_with(".exe");
}

bool program_is_launched() { return !setting("RIGANDA_LAUNCHER", "").empty(); }

std::string program_path(const std::filesystem::path& path) {
  if (!program_is_windows() || !path.is_absolute()) {
    return path.string();
  }
  // Wine shows the Unix root as drive Z:.
  std::string windows = "Z:" + path.string();
  for (char& c : windows) {
    if (c == '/') {
      c = '\\';
    }
  }
  return windows;
}

std::vector<std::string> program_command() {
  std::vector<std::string> words = launcher_words();
  words.push_back(setting("RIGANDA_PROGRAM", RIGANDA_PROGRAM));
  return words;
}

InvocationResult run_program(const RunOptions& options) {
  std::vector<std::string> argv = program_command();
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<char*> raw_argv;
  for (std::string& arg : argv) {
    raw_argv.push_back(arg.data());
  }
  raw_argv.push_back(nullptr);

  // With the shim, each start of the program logs to a file of its own.
  const TempDir log_dir;
  const std::string log = (log_dir.path() / "io.log").string();
  const std::string shim = setting("RIGANDA_IO_SHIM", RIGANDA_IO_SHIM);
  const std::string preload = program_is_launched() ? "LD_PRELOAD=" + shim : shim;

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2];
  if (options.stdin_bytes != nullptr) {
    make_pipe(in);
  }
  InvocationResult result;
  if (options.stdout_fd < 0 && !options.stdout_closed) {
    make_pipe(out);
    result.out_pipe_size_at_start = ::fcntl(out[0], F_GETPIPE_SZ);
  }
  make_pipe(err);

  const pid_t child = ::fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(options.stdin_bytes != nullptr ? in[0] : options.stdin_fd >= 0 ? options.stdin_fd : null_fd, STDIN_FILENO);
    if (options.stdout_closed) {
      ::close(STDOUT_FILENO);
    } else {
      ::dup2(options.stdout_fd >= 0 ? options.stdout_fd : out[1], STDOUT_FILENO);
    }
    ::dup2(err[1], STDERR_FILENO);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      ::_exit(126);
    }
    for (const std::string& entry : options.environment) {
      ::putenv(const_cast<char*>(entry.c_str()));
    }
    if (options.with_io_shim) {
      // A user-mode emulator hands its own environment on to the program,
      // but its own loader would take LD_PRELOAD too and put the shim
      // between the emulator and the system; QEMU_SET_ENV gives it to the
      // program alone.
      ::setenv(program_is_launched() ? "QEMU_SET_ENV" : "LD_PRELOAD", preload.c_str(), 1);
      ::setenv("RIGANDA_SHIM_LOG", log.c_str(), 1);
      // The sanitizers' runtime wants to come first; the shim only wraps
      // read and write and does not mind.
      ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    }
    if (options.file_size_limit) {
      const rlimit limit{static_cast<rlim_t>(*options.file_size_limit), static_cast<rlim_t>(*options.file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        ::_exit(126);
      }
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    ::execvp(raw_argv[0], raw_argv.data());
    ::_exit(127);
  }

  ::close(err[1]);
  if (out[1] >= 0) {
    ::close(out[1]);
  }
  // A child that stops reading its input must not take the test down.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread feeder;
  if (options.stdin_bytes != nullptr) {
    ::close(in[0]);
    feeder = std::thread([fd = in[1], &bytes = *options.stdin_bytes] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) {
          continue;
        }
        if (put <= 0) {
          break;
        }
        done += static_cast<std::size_t>(put);
      }
      ::close(fd);
    });
  }
  drain(out[0], err[0], result.out, result.err);
  if (out[0] >= 0) {
#ifdef F_GETPIPE_SZ
    result.out_pipe_size = ::fcntl(out[0], F_GETPIPE_SZ);
#endif
    ::close(out[0]);
  }
  ::close(err[0]);

  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (feeder.joinable()) {
    feeder.join();
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.peak_kib = usage.ru_maxrss;
  if (options.with_io_shim) {
    result.calls = calls_in(read_file(log));
  }
  return result;
}

} // namespace riganda::testing
