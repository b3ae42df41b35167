// End-to-end tests of what the writer thread could break: the built program,
// writing full blocks from a thread of their own while it lays out the
// next, must give the same bytes and the same status as on one thread,
// whatever the processors, the pace of the reader, a stop in the middle, a
// size limit or a failed write do to it. And it starts that thread only
// where it pays.
#include "riganda.hpp"

#include "program_runner.hpp"
#include "reflow_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#if __has_include(<pty.h>)
#include <pty.h> // openpty, on Linux
#endif
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace riganda {
namespace {

using testing::Bytes;
using testing::program_path;
using testing::run_program;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// About 4 MiB of text, sixteen blocks of output and more: words of 1 to
// 80 bytes, every kind of delimiter, a full stop on every ninth word.
const Bytes& long_text() {
  static const Bytes text = testing::words_of_every_length(std::size_t{4} << 20);
  return text;
}

const Bytes& long_text_out() {
  static const Bytes out = testing::reflow_model(long_text());
  return out;
}

// Where two runs of bytes first differ: outputs here are megabytes.
::testing::AssertionResult same_bytes(const Bytes& got, const Bytes& expected) {
  if (got == expected) {
    return ::testing::AssertionSuccess();
  }
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())),
                    expected.begin())
          .first -
      got.begin());
  return ::testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                       << " were expected; they differ from byte " << at;
}

// What the shim saw, call by call: "KIND REQUESTED RESULT".
struct Call {
  std::string kind;
  long requested;
  long result;
};

std::vector<Call> calls_in(const RunResult& result) {
  std::vector<Call> calls;
  std::istringstream lines(result.io_log);
  Call call;
  while (lines >> call.kind >> call.requested >> call.result) {
    calls.push_back(call);
  }
  return calls;
}

std::vector<Call> calls_of(const std::vector<Call>& calls, const std::string& kind) {
  std::vector<Call> chosen;
  std::ranges::copy_if(calls, std::back_inserter(chosen), [&](const Call& call) { return call.kind == kind; });
  return chosen;
}

// The input is read front to back once, failed writes or not: the one read
// that finds the end is the last.
void expect_read_to_the_end_once(const std::vector<Call>& calls) {
  const std::vector<Call> reads = calls_of(calls, "read");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().result, 0);
  EXPECT_EQ(std::ranges::count_if(reads, [](const Call& read) { return read.result == 0; }), 1);
}

class PosixOnly : public ::testing::Test {
protected:
  void SetUp() override {
    if (testing::program_is_windows()) {
      GTEST_SKIP() << "a POSIX situation; the program under test is a Windows program";
    }
  }
};

class WithShim : public PosixOnly {
protected:
  void SetUp() override {
    PosixOnly::SetUp();
    if (!IsSkipped() && !testing::io_shim_works()) {
      GTEST_SKIP() << "this system's loader cannot put the shim between the program and the system";
    }
  }
};

using OverlapOnPosix = PosixOnly;
using OverlapWithShim = WithShim;

// A pipe for the program's output, read by a thread of the test's own, at
// the pace the test chooses; each piece read is handed to `on_piece`,
// which may pause, stop reading (false) or act on the child.
class ReadPipe {
public:
  explicit ReadPipe(std::function<bool(std::size_t)> on_piece = {}) : on_piece_(std::move(on_piece)) {
    testing::make_pipe(ends_);
  }
  ~ReadPipe() {
    close_write_end();
    if (reader_.joinable()) {
      reader_.join();
    }
    if (ends_[0] >= 0) {
      ::close(ends_[0]);
    }
  }
  ReadPipe(const ReadPipe&) = delete;
  ReadPipe& operator=(const ReadPipe&) = delete;

  int write_end() const { return ends_[1]; }

  // Starts reading; `piece` gives the size of each read.
  void start(std::function<std::size_t()> piece) {
    reader_ = std::thread([this, piece = std::move(piece)] {
      std::vector<char> chunk(1 << 20);
      while (true) {
        const std::size_t wanted = std::min(chunk.size(), piece());
        const ssize_t got = ::read(ends_[0], chunk.data(), wanted);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got <= 0) {
          break;
        }
        received_.append(chunk.data(), static_cast<std::size_t>(got));
        if (on_piece_ && !on_piece_(received_.size())) {
          ::close(ends_[0]); // the reader quits: later writes fail
          ends_[0] = -1;
          break;
        }
      }
    });
  }

  // Everything read, once the program has ended.
  Bytes received() {
    close_write_end();
    if (reader_.joinable()) {
      reader_.join();
    }
    return received_;
  }

private:
  void close_write_end() {
    if (ends_[1] >= 0) {
      ::close(ends_[1]);
      ends_[1] = -1;
    }
  }

  int ends_[2] = {-1, -1};
  std::function<bool(std::size_t)> on_piece_;
  std::thread reader_;
  Bytes received_;
};

// A child that has not ended a minute after it started, far more than any
// run here takes, is taken to hang: it is killed, and the test fails.
class Watchdog {
public:
  void watch(int pid) {
    thread_ = std::thread([this, pid] {
      for (int tenths = 0; tenths < 600 && !ended_; ++tenths) {
        std::this_thread::sleep_for(100ms);
      }
      if (!ended_) {
        hung_ = true;
        ::kill(pid, SIGKILL);
      }
    });
  }
  // Once the run has ended: whether it had to be killed.
  bool hung() {
    ended_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    return hung_;
  }
  Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { hung(); }

private:
  std::thread thread_;
  std::atomic<bool> ended_ = false;
  std::atomic<bool> hung_ = false;
};

// Runs the program on `input` into a pipe read by `pipe` in pieces of
// `piece` bytes, under a watchdog.
struct PipedRun {
  RunResult run;
  Bytes received;
  bool hung = false;
};

PipedRun run_into(ReadPipe& pipe, const fs::path& input, std::function<std::size_t()> piece,
                  std::function<void(int)> started = {}, bool with_io_shim = false) {
  Watchdog watchdog;
  RunOptions options{.args = {program_path(input)}, .stdout_fd = pipe.write_end(), .with_io_shim = with_io_shim};
  options.on_start = [&](int pid) {
    watchdog.watch(pid);
    if (started) {
      started(pid);
    }
  };
  pipe.start(std::move(piece));
  PipedRun result;
  result.run = run_program(options);
  result.hung = watchdog.hung();
  result.received = pipe.received();
  return result;
}

#ifdef __linux__
// Pinned to one processor: the same bytes into a pipe and into a file. (The
// program starts no writer there, where it would only take turns with the
// layout; the scripted reflow tests run the hand-over on however many
// processors the machine gives them.)
TEST_F(OverlapOnPosix, PinnedToOneProcessorGivesTheSameBytes) {
  TempDir dir;
  const fs::path input = dir.write("text", long_text());
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::size_t first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) {
    ++first;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // This thread's processors are what the child starts with.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const RunResult piped = run_program({.args = {program_path(input)}});
  const fs::path output = dir.path() / "out";
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const RunResult filed = run_program({.args = {program_path(input)}, .stdout_fd = fd});
  ::close(fd);
  ::sched_setaffinity(0, sizeof allowed, &allowed);
  EXPECT_EQ(piped.status, status_ok);
  EXPECT_TRUE(same_bytes(piped.out, long_text_out())) << "into a pipe";
  EXPECT_EQ(filed.status, status_ok);
  EXPECT_TRUE(same_bytes(testing::read_file(output), long_text_out())) << "into a file";
}
#endif

// Stopped once the first bytes have come, with both threads at whatever
// point they were, and continued a little later: nothing lost, nothing
// twice.
TEST_F(OverlapOnPosix, StoppedAndContinuedInTheMiddle) {
  TempDir dir;
  const fs::path input = dir.write("text", long_text());
  std::atomic<int> child = 0;
  bool stopped = false;
  ReadPipe pipe([&](std::size_t received) {
    if (!stopped && received > 0 && child != 0) {
      stopped = true;
      ::kill(child, SIGSTOP);
      std::this_thread::sleep_for(200ms); // the pipe drains meanwhile
      ::kill(child, SIGCONT);
    }
    return true;
  });
  const PipedRun run = run_into(
      pipe, input, [] { return std::size_t{64} * 1024; }, [&](int pid) { child = pid; });
  EXPECT_TRUE(stopped) << "the run ended before it could be stopped";
  EXPECT_FALSE(run.hung);
  EXPECT_EQ(run.run.signal, 0);
  EXPECT_EQ(run.run.status, status_ok);
  EXPECT_TRUE(same_bytes(run.received, long_text_out()));
}

// A reader that takes uneven pieces, from a byte to a megabyte, now at
// once and now after a pause.
TEST(Overlap, UnevenReaderGetsEveryByte) {
  TempDir dir;
  const fs::path input = dir.write("text", long_text());
  std::mt19937 random(22);
  ReadPipe pipe([&](std::size_t) {
    if (random() % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    return true;
  });
  const PipedRun run = run_into(pipe, input, [&] {
    const auto kind = random() % 3;
    return kind == 0 ? 1 + random() % 16 : kind == 1 ? 1 + random() % 70000 : 1 + random() % (std::size_t{1} << 20);
  });
  EXPECT_FALSE(run.hung);
  EXPECT_EQ(run.run.status, status_ok);
  EXPECT_TRUE(same_bytes(run.received, long_text_out()));
}

// A reader that quits after the first bytes: every later block fails, the
// input is still read to its end, and the run ends soon with status 1,
// without a signal.
TEST(Overlap, ReaderThatQuitsEndsTheRunWithoutAHang) {
  TempDir dir;
  const fs::path input = dir.write("text", long_text());
  ReadPipe pipe([](std::size_t received) { return received < 1000; });
  const bool shim = !testing::program_is_windows() && testing::io_shim_works();
  const PipedRun run = run_into(
      pipe, input, [] { return std::size_t{100}; }, {}, shim);
  EXPECT_FALSE(run.hung) << "the run waited for a reader that had gone";
  EXPECT_EQ(run.run.signal, 0);
  EXPECT_EQ(run.run.status, status_failure);
  EXPECT_EQ(run.run.err, "");
  EXPECT_EQ(run.received, long_text_out().substr(0, run.received.size()));
  if (shim) {
    const std::vector<Call> calls = calls_in(run.run);
    expect_read_to_the_end_once(calls);
    EXPECT_GT(std::ranges::count_if(calls_of(calls, "write"), [](const Call& write) { return write.result < 0; }), 1)
        << "later blocks still offered";
  }
}

// A size limit (ulimit -f) reached anywhere in the output: what reached the
// file is exactly the output up to the limit, and the run goes on to the
// end of its input with status 1.
TEST_F(OverlapWithShim, FileSizeLimitLeavesAnExactPrefix) {
  TempDir dir;
  const fs::path input = dir.write("text", long_text());
  const long block = 256 * 1024;
  for (const long limit : {1L, 4096L, block - 1, block, block + 1, 3 * block + 300, 9 * block + 17,
                           static_cast<long>(long_text_out().size()) - 1}) {
    SCOPED_TRACE("a limit of " + std::to_string(limit) + " bytes");
    const fs::path output = dir.path() / ("out" + std::to_string(limit));
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const RunResult run =
        run_program({.args = {program_path(input)}, .stdout_fd = fd, .with_io_shim = true, .file_size_limit = limit});
    ::close(fd);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, status_failure);
    EXPECT_TRUE(same_bytes(testing::read_file(output), long_text_out().substr(0, static_cast<std::size_t>(limit))));
    if (limit >= 4096) { // the shim's log is held to the limit too
      expect_read_to_the_end_once(calls_in(run));
    }
  }
}

// A write that fails in the middle loses its own block and no other: the
// output is the whole text with just the bytes of that write cut out. The
// shim's log gives the size of each write.
TEST_F(OverlapWithShim, FailedWriteLosesOnlyItsBlock) {
  TempDir dir;
  const fs::path input = dir.write("text", long_text());
  const RunResult clean = run_program({.args = {program_path(input)}, .with_io_shim = true});
  ASSERT_EQ(clean.status, status_ok);
  ASSERT_TRUE(same_bytes(clean.out, long_text_out()));
  const std::size_t blocks = calls_of(calls_in(clean), "write").size();
  ASSERT_GT(blocks, 10U);
  std::string up_to_the_last; // "-,-,...," up to the last write
  for (std::size_t i = 1; i < blocks; ++i) {
    up_to_the_last += "-,";
  }
  const std::vector<std::pair<std::string, long>> cases{
      {"-,-,eio", 1}, {"-,eio,-,-,-,-,enospc", 2}, {"-,-,-,-,-,-,-,-,eio,eio", 2}, {up_to_the_last + "eio", 1}};
  for (const auto& [writes, failures] : cases) {
    SCOPED_TRACE("writes " + writes);
    const RunResult run = run_program(
        {.args = {program_path(input)}, .environment = {"RIGANDA_SHIM_WRITES=" + writes}, .with_io_shim = true});
    EXPECT_EQ(run.status, status_failure);
    EXPECT_EQ(run.err, "");
    const std::vector<Call> calls = calls_in(run);
    expect_read_to_the_end_once(calls);
    const std::vector<Call> written = calls_of(calls, "write");
    ASSERT_EQ(written.size(), blocks) << "every block offered once";
    Bytes expected;
    std::size_t at = 0;
    for (const Call& write : written) {
      const Bytes block = long_text_out().substr(at, static_cast<std::size_t>(write.requested));
      at += block.size();
      if (write.result >= 0) {
        expected += block;
      }
    }
    EXPECT_EQ(at, long_text_out().size());
    EXPECT_EQ(std::ranges::count_if(written, [](const Call& write) { return write.result < 0; }), failures)
        << "the failures the shim made, and no other";
    EXPECT_TRUE(same_bytes(run.out, expected));
  }
}

// Where the writer thread starts, as the shim sees the program ask for one:
// only for output that goes to a pipe or a file, once its first full block
// is about to go out (after the output was readied for blocks, before the
// first write); never for a message, a run with less than a block, a
// terminal or /dev/null. Where the system gives no thread, the program
// writes every block itself, the same bytes with the same status.
TEST_F(OverlapWithShim, ThreadStartsOnlyWhereItPays) {
  enum class Sink { pipe, file, null, terminal };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Sink sink;
    bool thread;
    std::string threads_action = "";
    int status = status_ok;
    bool one_processor = false; // started where it may run on one processor only
  };
  const std::vector<Case> cases {
    {"blocks into a pipe", {"TEXT"}, Sink::pipe, true}, {"blocks into a file", {"TEXT"}, Sink::file, true},
        {"blocks into a pipe, no thread to be had", {"TEXT"}, Sink::pipe, true, "eagain"},
        {"blocks into a file, no thread to be had", {"TEXT"}, Sink::file, true, "eagain"},
        {"blocks into /dev/null", {"TEXT"}, Sink::null, false},
#ifdef __linux__
        {"blocks into a pipe, on one processor", {"TEXT"}, Sink::pipe, false, "", status_ok, true},
#endif
        {"less than a block into a pipe", {"SHORT"}, Sink::pipe, false},
        {"the usage line", {}, Sink::pipe, false, "", status_usage},
        {"a file that cannot be opened", {"MISSING"}, Sink::pipe, false, "", status_failure},
#if __has_include(<pty.h>)
        {"a terminal", {"TEXT"}, Sink::terminal, false},
#endif
  };
  TempDir dir;
  const fs::path text = dir.write("text", long_text());
  const fs::path short_text = dir.write("short", "Alpha beta.\ngamma  delta\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options{.with_io_shim = true};
    for (const std::string& arg : c.args) {
      options.args.push_back(arg == "TEXT"    ? program_path(text)
                             : arg == "SHORT" ? program_path(short_text)
                                              : program_path(dir.path() / "missing"));
    }
    options.environment.push_back("RIGANDA_SHIM_THREADS=" + c.threads_action);
    const fs::path output = dir.path() / "out";
    int fd = -1;
    int terminal = -1;
    std::thread screen;
    Bytes shown;
    if (c.sink == Sink::file) {
      fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else if (c.sink == Sink::null) {
      fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
#if __has_include(<pty.h>)
    } else if (c.sink == Sink::terminal) {
      termios raw{};
      cfmakeraw(&raw);
      ASSERT_EQ(::openpty(&terminal, &fd, nullptr, &raw, nullptr), 0);
      screen = std::thread([&] {
        char chunk[65536];
        ssize_t got = 0;
        while ((got = ::read(terminal, chunk, sizeof chunk)) > 0) {
          shown.append(chunk, static_cast<std::size_t>(got));
        }
      });
#endif
    }
    options.stdout_fd = fd;
#ifdef __linux__
    // This thread's processors are what the program starts with.
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (c.one_processor) {
      cpu_set_t one;
      CPU_ZERO(&one);
      for (std::size_t first = 0; first < CPU_SETSIZE; ++first) {
        if (CPU_ISSET(first, &allowed)) {
          CPU_SET(first, &one);
          break;
        }
      }
      ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    }
    const RunResult run = run_program(options);
    ::sched_setaffinity(0, sizeof allowed, &allowed);
#else
    const RunResult run = run_program(options);
#endif
    if (fd >= 0) {
      ::close(fd);
    }
    if (screen.joinable()) {
      screen.join(); // the terminal reads EIO once no one holds it
      ::close(terminal);
    }
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "");
    if (c.args == std::vector<std::string>{"TEXT"}) {
      const Bytes got = c.sink == Sink::pipe ? run.out : c.sink == Sink::file ? testing::read_file(output) : shown;
      if (c.sink != Sink::null) {
        EXPECT_TRUE(same_bytes(got, long_text_out()));
      }
    }
    // Only the program's own thread, which asks for a stack of its size:
    // a sanitizer's runtime may start one of its own.
    std::vector<Call> calls = calls_in(run);
    std::erase_if(calls, [](const Call& call) { return call.kind == "thread" && call.requested == 0; });
    const std::vector<Call> threads = calls_of(calls, "thread");
    ASSERT_EQ(threads.size(), c.thread ? 1U : 0U) << "threads asked for";
    if (c.thread) {
      EXPECT_EQ(threads[0].result, c.threads_action.empty() ? 0 : EAGAIN);
      const auto asked = std::ranges::find_if(calls, [](const Call& call) { return call.kind == "thread"; });
      const auto first_write = std::ranges::find_if(calls, [](const Call& call) { return call.kind == "write"; });
      EXPECT_LT(asked, first_write) << "a write before the thread";
      if (c.sink == Sink::pipe) {
        const auto readied = std::ranges::find_if(calls, [](const Call& call) { return call.kind == "getpipe"; });
        EXPECT_LT(readied, asked) << "the thread started before the pipe was readied for blocks";
      }
    }
  }
}

// Peak memory of the program alone, the writer's blocks and its thread's
// stack included, stays under 3 MiB whatever the input, into a pipe and
// into a file.
TEST_F(OverlapOnPosix, PeakMemoryStaysUnderThreeMegabytes) {
#ifdef RIGANDA_SANITIZED
  GTEST_SKIP() << "the sanitizers' own shadow memory would swamp the figure";
#endif
  if (testing::program_is_launched()) {
    GTEST_SKIP() << "an emulator's own memory would swamp the figure";
  }
  constexpr long bound_kib = 3 * 1024;
  TempDir dir;
  Bytes run_without_delimiter(std::size_t{12} << 20, 'r');
  run_without_delimiter += ". end";
  std::mt19937 random(3);
  Bytes random_bytes(std::size_t{8} << 20, '\0');
  for (char& byte : random_bytes) {
    byte = static_cast<char>(random() & 0xFF);
  }
  const std::vector<std::pair<const char*, fs::path>> inputs{
      {"text", dir.write("text", long_text())},
      {"a run of 12 MiB", dir.write("run", run_without_delimiter)},
      {"random bytes", dir.write("random", random_bytes)},
  };
  run_without_delimiter = {};
  random_bytes = {};
  const fs::path report = dir.path() / "peak";
  for (const auto& [name, input] : inputs) {
    for (const bool into_file : {false, true}) {
      SCOPED_TRACE(std::string(name) + (into_file ? ", into a file" : ", into a pipe"));
      const fs::path output = dir.path() / "out";
      const int fd = into_file ? ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
      const RunResult run = run_program(
          {.args = {program_path(input)}, .stdout_fd = fd, .wrapper = {RIGANDA_PEAK_MEMORY, report.string()}});
      if (fd >= 0) {
        ::close(fd);
      }
      EXPECT_EQ(run.status, status_ok);
      const long peak_kib = std::stol(testing::read_file(report));
      EXPECT_LE(peak_kib, bound_kib);
      RecordProperty(std::string("peak_kib ") + name + (into_file ? " file" : " pipe"), static_cast<int>(peak_kib));
    }
  }
}

} // namespace
} // namespace riganda
