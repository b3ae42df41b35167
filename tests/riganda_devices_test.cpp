// End-to-end tests over what a caller hands the program: a named pipe,
// standard input by name (a socket too), a full disk, a terminal, a
// non-blocking pipe, a pipe larger than the program would make it, a
// character device that waits, and a block device as its own output.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace riganda::testing {
namespace {

using Devices = WithShim;

TEST_F(Devices, NamedPipeIsReadLikeAFile) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const Bytes text = "through a\tnamed pipe.";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  });
  const InvocationResult result = run_on(fifo);
  writer.join();
  expect_reflowed(result, "through a named pipe. \r\n\r\n");
}

TEST_F(Devices, StandardInputByNameIsReadToItsEnd) {
  const Bytes text = prose_text();
  const InvocationResult result = run_program({.args = {"/dev/stdin"}, .stdin_bytes = &text, .with_io_shim = true});
  expect_reflowed(result, prose_expected());
  expect_read_to_the_end_once(result.calls);
}

TEST_F(Devices, FullDiskFailsTheRunButTheInputIsReadToTheEnd) {
  TempDir dir;
  const fs::path input = dir.write("prose", prose_text());
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0 && errno == ENOENT) {
    GTEST_SKIP() << "this system has no /dev/full";
  }
  ASSERT_GE(full, 0);
  const InvocationResult result = run_program({.args = {input.string()}, .stdout_fd = full, .with_io_shim = true});
  ::close(full);
  EXPECT_EQ(result.status, status_failure);
  EXPECT_EQ(result.err, "");
  const std::vector<Call>& calls = result.calls;
  expect_read_to_the_end_once(calls);
  const std::vector<long> writes = results_of(calls, "write");
  EXPECT_GT(writes.size(), 1U) << "later blocks are still offered to the output";
}

#if __has_include(<pty.h>)
// On a terminal the text appears word by word: one write per piece, with
// the same bytes as in a file or a pipe.
TEST_F(Devices, TerminalGetsTheSameBytesOnePieceAtATime) {
  const fs::path input = fs::path(RIGANDA_CASES_DIR) / "prose.in";
  const Bytes expected = read_file(fs::path(RIGANDA_CASES_DIR) / "prose.out");
  Terminal terminal;
  const InvocationResult result =
      run_program({.args = {input.string()}, .stdout_fd = terminal.fd(), .with_io_shim = true});
  const Bytes shown = terminal.shown();
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(escaped(shown), escaped(expected));

  // The pieces: every word with its space, every line end on its own.
  std::vector<long> pieces;
  for (std::size_t at = 0; at < expected.size();) {
    const std::size_t end = expected.compare(at, 2, "\r\n") == 0 ? at + 2 : expected.find(' ', at) + 1;
    pieces.push_back(static_cast<long>(end - at));
    at = end;
  }
  EXPECT_EQ(results_of(result.calls, "write"), pieces);
}
#endif

// Whoever started the program may have left its standard output
// non-blocking: a full pipe then refuses a write with EAGAIN, and the
// program must wait for room rather than lose the block. The reader starts
// only once the pipe is full, and the output is three times what the pipe
// can be made to hold.
TEST_F(Devices, FullNonBlockingPipeIsWaitedFor) {
  constexpr int sentences = 50000;
  TempDir dir;
  const fs::path input = dir.write("prose", prose_text(sentences));
  int ends[2];
  make_pipe(ends);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  Bytes received;
  std::thread reader([&] {
    // Full, once the program has grown it: each write leaves its last page
    // of the pipe part-filled, so a full pipe holds a little less than its
    // size, and a write into the rest stops short (or ten seconds,
    // whatever happens).
    constexpr int slack = 64 * 1024;
    for (int hundredths = 0; hundredths < 1000; ++hundredths) {
      int waiting = 0;
      if (::ioctl(ends[0], FIONREAD, &waiting) == 0 && waiting > 0 &&
          waiting + slack >= ::fcntl(ends[0], F_GETPIPE_SZ)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // time to meet the full pipe
    received = read_to_the_end(ends[0]);
  });
  const InvocationResult result = run_program({.args = {input.string()}, .stdout_fd = ends[1], .with_io_shim = true});
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(same_bytes(received, prose_expected(sentences)));
  const std::vector<long> writes = results_of(result.calls, "write");
  EXPECT_GT(std::count(writes.begin(), writes.end(), -1), 0) << "no write met the full pipe: the test tested nothing";
}

using CallersPipe = PosixOnly;

// A caller who made its pipe larger than the program would ask for gets it
// back at that size, after an invocation that sent blocks into it. Only a
// process allowed past /proc/sys/fs/pipe-max-size can make such a pipe where
// that is 1 MiB, as it is by default.
TEST_F(CallersPipe, LargerThanWantedKeepsItsSize) {
  constexpr int given = 4 << 20;
  int ends[2];
  make_pipe(ends);
  if (::fcntl(ends[1], F_SETPIPE_SZ, given) < 0) {
    const int refused = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    GTEST_SKIP() << "this process may not make a pipe of 4 MiB (" << std::strerror(refused)
                 << "; pipe-max-size: " << std::stol(read_file("/proc/sys/fs/pipe-max-size")) << " bytes)";
  }
  ASSERT_EQ(::fcntl(ends[1], F_GETPIPE_SZ), given);
  TempDir dir;
  // Blocks worth 0.9 MiB: they all fit in the pipe, which is read after the
  // program has ended.
  const InvocationResult result =
      run_program({.args = {program_path(dir.write("prose", prose_text()))}, .stdout_fd = ends[1]});
  ::close(ends[1]);
  EXPECT_EQ(::fcntl(ends[0], F_GETPIPE_SZ), given) << "the caller's pipe shrunk";
  EXPECT_TRUE(same_bytes(read_to_the_end(ends[0]), prose_expected()));
  ::close(ends[0]);
  EXPECT_EQ(result.status, status_ok);
}

// A socket as standard input, as supervisors and many runtimes hand a
// child, read by the name /dev/stdin: Linux will not open it anew, and the
// program reads the descriptor it was handed. The words before a pause
// reach the reader during it, and the socket that the caller shares with
// the program has the same flags afterwards (a non-blocking one would make
// the caller's own reads fail).
TEST_F(Devices, SocketAsStandardInputIsReadByName) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const int flags_before = ::fcntl(sockets[0], F_GETFL);
  WatchedPipe out;
  bool seen_during_pause = false;
  std::thread writer([&] {
    const Bytes before_pause = "one two\tthree\n";
    EXPECT_EQ(::write(sockets[1], before_pause.data(), before_pause.size()), static_cast<ssize_t>(before_pause.size()));
    seen_during_pause = out.comes_to("one two three ");
    EXPECT_EQ(::write(sockets[1], "four.", 5), 5);
    ::shutdown(sockets[1], SHUT_WR);
  });
  const InvocationResult result = run_program({.args = {"/dev/stdin"}, .stdin_fd = sockets[0], .stdout_fd = out.fd()});
  writer.join();
  EXPECT_EQ(escaped(out.received()), escaped("one two three four. \r\n\r\n"));
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(seen_during_pause) << "the words before the pause waited for the words after it";
  EXPECT_EQ(::fcntl(sockets[0], F_GETFL), flags_before) << "a flag of the shared socket changed";
  ::close(sockets[0]);
  ::close(sockets[1]);
}

// A character device other than a terminal whose reads wait: /dev/kmsg
// gives the kernel's messages so far, then waits for the next. What has
// been reflowed reaches the reader once it waits, not when a whole block
// has gathered (the messages so far are less than a block on any machine
// that has not been up for long). The program is ended by the shell's
// timeout: the next message may be a long time coming.
TEST_F(Devices, CharacterDeviceThatWaitsGetsThePauseStep) {
  const int probe = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) {
    GTEST_SKIP() << "this system does not let the test read /dev/kmsg";
  }
  char record[8192];
  const ssize_t first = ::read(probe, record, sizeof record);
  ::close(probe);
  if (first <= 0) {
    GTEST_SKIP() << "the kernel's log has no message to read";
  }
  const TempDir dir;
  const std::string line = "cd " + shell_quoted(dir.path().string()) + " && { timeout 3 " +
                           testing::program_command_line() + "/dev/kmsg; true; } | head -c 1 > first.txt";
  EXPECT_EQ(testing::shell_status(line), 0) << line;
  EXPECT_EQ(testing::read_file(dir.path() / "first.txt").size(), 1U)
      << "nothing reached the reader while the device waited";
}

// A loop device over `image`, detached when the test ends; its path is
// empty where the machine does not let the test make one.
class LoopDevice {
public:
  explicit LoopDevice(const fs::path& image) {
    const TempDir dir;
    const std::string line = "losetup -f --show " + shell_quoted(image.string()) + " > " +
                             shell_quoted((dir.path() / "dev").string()) + " 2>/dev/null";
    if (std::system(line.c_str()) != 0) {
      return;
    }
    path_ = testing::read_file(dir.path() / "dev");
    while (!path_.empty() && path_.back() == '\n') {
      path_.pop_back();
    }
  }
  ~LoopDevice() {
    if (!path_.empty()) {
      EXPECT_EQ(std::system(("losetup -d " + shell_quoted(path_)).c_str()), 0);
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// A block device given as the input and opened as standard output too is
// written over while it is read, as a file is: it is refused as a file is,
// silently, nothing read and nothing written, status 1. Through a second
// node for the same device too, which is another inode but the same disk.
TEST_F(Devices, BlockDeviceIsRefusedAsItsOwnOutput) {
  const TempDir dir;
  // Whole sectors: a loop device leaves out a part sector at the end.
  Bytes text;
  while (text.size() < 64 * 1024) {
    text += "words on a disk.\n";
  }
  text.resize(64 * 1024, ' ');
  const fs::path image = dir.write("image", text);
  const LoopDevice loop(image);
  const std::string& device = loop.path();
  if (device.empty()) {
    GTEST_SKIP() << "this machine does not let the test make a loop device (losetup)";
  }
  struct stat info {};
  ASSERT_EQ(::stat(device.c_str(), &info), 0);
  const fs::path second_node = dir.path() / "node";
  const bool has_second_node = ::mknod(second_node.c_str(), S_IFBLK | 0600, info.st_rdev) == 0;
  for (const std::string& output : {device, second_node.string()}) {
    if (output == second_node.string() && !has_second_node) {
      continue;
    }
    const int fd = ::open(output.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << output;
    const InvocationResult result = run_program({.args = {device}, .stdout_fd = fd});
    ::close(fd);
    EXPECT_EQ(result.status, status_failure) << output;
    EXPECT_EQ(result.err, "") << output;
    std::ifstream disk(device, std::ios::binary);
    Bytes on_disk(text.size(), '\0');
    disk.read(on_disk.data(), static_cast<std::streamsize>(on_disk.size()));
    EXPECT_TRUE(on_disk == text) << output << ": the device was written to";
  }
}

} // namespace
} // namespace riganda::testing
