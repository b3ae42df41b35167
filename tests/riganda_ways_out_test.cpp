// End-to-end tests of the ways out of an invocation and into it that real
// callers set up: a terminal that hangs up, a socket as standard input, a
// character device that pauses, a block device as its own output, two
// volumes that the system cannot tell apart by their serial numbers.
#include "riganda.hpp"

#include "program_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#if __has_include(<pty.h>)
#include <pty.h> // openpty, on Linux
#endif
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace riganda {
namespace {

using testing::Bytes;
using testing::InvocationResult;
using testing::program_is_windows;
using testing::program_path;
using testing::run_program;
using testing::TempDir;
namespace fs = std::filesystem;

class WaysOutPosix : public ::testing::Test {
protected:
  void SetUp() override {
    if (program_is_windows()) {
      GTEST_SKIP() << "a POSIX situation; the program under test is a Windows program";
    }
  }
};

// A word as the shell reads it back: in single quotes, with each quote in
// it closed, escaped and reopened.
std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The program under test as a shell command line starts it.
std::string riganda_command() {
  std::string command;
  for (const std::string& word : testing::program_command()) {
    command += shell_quoted(word) + " ";
  }
  return command;
}

// A shell command's exit status, once it has ended by itself.
int shell_status(const std::string& line) {
  const int status = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << line;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything that arrives at the read end of a pipe, collected as it comes,
// with a flag set once `wanted` has arrived.
class Collector {
public:
  Collector(int fd, Bytes wanted) : fd_(fd), wanted_(std::move(wanted)) {
    thread_ = std::thread([this] {
      char chunk[4096];
      ssize_t got = 0;
      while ((got = ::read(fd_, chunk, sizeof chunk)) > 0) {
        received_.append(chunk, static_cast<std::size_t>(got));
        seen_ = received_.starts_with(wanted_);
      }
    });
  }
  ~Collector() { join(); }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Waits up to ten seconds for the wanted bytes.
  bool wait_for_wanted() const {
    for (int hundredths = 0; hundredths < 1000 && !seen_; ++hundredths) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen_;
  }
  // Everything, once the writers have closed their ends.
  Bytes received() {
    join();
    return received_;
  }

private:
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int fd_;
  Bytes wanted_;
  std::atomic<bool> seen_ = false;
  Bytes received_;
  std::thread thread_;
};

#if __has_include(<pty.h>)
// A terminal whose other end closes (a window shut, an ssh session dropped)
// while an endless producer feeds riganda: every write then fails with EIO,
// for good, and riganda ends as it does when a pipe's reader has gone, with
// status 1. (A program that went on reading would never end: the shell's
// timeout ends it after a minute, far more than riganda needs, and fails
// the test.)
TEST_F(WaysOutPosix, TerminalThatHangsUpEndsTheInvocation) {
  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  // The master must be the test's alone, or closing it would hang up no one.
  ASSERT_EQ(::fcntl(master, F_SETFD, FD_CLOEXEC), 0);
  const TempDir dir;
  const std::string slave_fd = std::to_string(slave);
  dir.write("pipeline.sh", "yes 'a b.' | " + riganda_command() + "/dev/stdin >&" + slave_fd + " " + slave_fd +
                               ">&-\necho \"${PIPESTATUS[1]}\" > status.txt\n");
  int pipeline_status = -1;
  std::thread pipeline([&] {
    pipeline_status = shell_status("cd " + shell_quoted(dir.path().string()) + " && timeout 60 bash pipeline.sh");
  });
  // The screen: some of the text, then the window closes.
  Bytes shown;
  char chunk[4096];
  ssize_t got = 0;
  while (shown.size() < 10000 && (got = ::read(master, chunk, sizeof chunk)) > 0) {
    shown.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(master);
  pipeline.join();
  ::close(slave);
  ASSERT_EQ(pipeline_status, 0) << "the pipeline did not end";
  EXPECT_EQ(testing::read_file(dir.path() / "status.txt"), std::to_string(status_failure) + "\n");
  EXPECT_TRUE(shown.starts_with("a b. \r\n\r\na b. \r\n\r\n"));
}
#endif

// A socket as standard input, as supervisors and many runtimes hand a
// child, read by the name /dev/stdin: Linux will not open it anew, and the
// program reads the descriptor it was handed. The words before a pause
// reach the reader during it, and the socket that the caller shares with
// the program has the same flags afterwards (a non-blocking one would make
// the caller's own reads fail).
TEST_F(WaysOutPosix, SocketAsStandardInputIsReadByName) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const int flags_before = ::fcntl(sockets[0], F_GETFL);
  int out[2];
  testing::make_pipe(out);
  Collector collector(out[0], "one two three ");
  bool seen_during_pause = false;
  std::thread writer([&] {
    const Bytes before_pause = "one two\tthree\n";
    EXPECT_EQ(::write(sockets[1], before_pause.data(), before_pause.size()), static_cast<ssize_t>(before_pause.size()));
    seen_during_pause = collector.wait_for_wanted();
    EXPECT_EQ(::write(sockets[1], "four.", 5), 5);
    ::shutdown(sockets[1], SHUT_WR);
  });
  const InvocationResult result = run_program({.args = {"/dev/stdin"}, .stdin_fd = sockets[0], .stdout_fd = out[1]});
  ::close(out[1]);
  writer.join();
  EXPECT_EQ(testing::escaped(collector.received()), testing::escaped("one two three four. \r\n\r\n"));
  ::close(out[0]);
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
TEST_F(WaysOutPosix, CharacterDeviceThatWaitsGetsThePauseStep) {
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
  const std::string line = "cd " + shell_quoted(dir.path().string()) + " && { timeout 3 " + riganda_command() +
                           "/dev/kmsg; true; } | head -c 1 > first.txt";
  EXPECT_EQ(shell_status(line), 0) << line;
  EXPECT_EQ(testing::read_file(dir.path() / "first.txt").size(), 1U)
      << "nothing reached the reader while the device waited";
}

// A device that never makes a read wait costs no more than before: read
// one block a call, none of them found empty, and never waited on. The
// reader stops after a few blocks of output, which ends the invocation.
TEST_F(WaysOutPosix, DeviceThatNeverWaitsIsReadAsAFileIs) {
  if (!testing::io_shim_works() || ::access("/dev/urandom", R_OK) != 0) {
    GTEST_SKIP() << "no shim, or no /dev/urandom, on this system";
  }
  int out[2];
  testing::make_pipe(out);
  std::thread reader([fd = out[0]] {
    char chunk[65536];
    std::size_t total = 0;
    ssize_t got = 0;
    while (total < (std::size_t{4} << 20) && (got = ::read(fd, chunk, sizeof chunk)) > 0) {
      total += static_cast<std::size_t>(got);
    }
    ::close(fd);
  });
  const InvocationResult result = run_program({.args = {"/dev/urandom"}, .stdout_fd = out[1], .with_io_shim = true});
  ::close(out[1]);
  reader.join();
  EXPECT_EQ(result.status, status_failure) << "the reader that quit did not end the invocation";
  std::istringstream lines(result.io_log);
  std::string kind;
  long requested = 0;
  long answer = 0;
  long reads = 0;
  while (lines >> kind >> requested >> answer) {
    EXPECT_NE(kind, "wait") << "a device that always has bytes was waited on";
    if (kind == "read") {
      ++reads;
      EXPECT_EQ(answer, requested) << "read " << reads << " did not fill its block";
    }
  }
  EXPECT_GT(reads, 10);
}

// The path of the loop device made for `image`, or empty where the machine
// does not let the test make one.
std::string attach_loop_device(const fs::path& image) {
  const TempDir dir;
  const std::string line = "losetup -f --show " + shell_quoted(image.string()) + " > " +
                           shell_quoted((dir.path() / "dev").string()) + " 2>/dev/null";
  if (std::system(line.c_str()) != 0) {
    return {};
  }
  std::string device = testing::read_file(dir.path() / "dev");
  while (!device.empty() && device.back() == '\n') {
    device.pop_back();
  }
  return device;
}

// A block device given as the input and opened as standard output too is
// written over while it is read, as a file is: it is refused as a file is,
// silently, nothing read and nothing written, status 1. Through a second
// node for the same device too, which is another inode but the same disk.
TEST_F(WaysOutPosix, BlockDeviceIsRefusedAsItsOwnOutput) {
  const TempDir dir;
  // Whole sectors: a loop device leaves out a part sector at the end.
  Bytes text;
  while (text.size() < 64 * 1024) {
    text += "words on a disk.\n";
  }
  text.resize(64 * 1024, ' ');
  const fs::path image = dir.write("image", text);
  const std::string device = attach_loop_device(image);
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
  EXPECT_EQ(std::system(("losetup -d " + shell_quoted(device)).c_str()), 0);
}

// A file system of its own, for as long as the test lasts, where the
// machine lets the test mount one; empty otherwise.
class TmpfsMount {
public:
  explicit TmpfsMount(const fs::path& at) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("riganda-test", at_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) {
      ::umount(at_.c_str());
    }
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

private:
  fs::path at_;
  bool mounted_ = false;
};

// Two files on two file systems, each the first file of a fresh tmpfs and
// so with the same inode number; under Wine both volumes have the serial
// number 0. They are two files: the output is no danger to the input, and
// the text is reflowed.
TEST(WaysOut, FilesOnTwoVolumesWithTheSameFileIdAreTwoFiles) {
  const TempDir dir;
  const TmpfsMount one(dir.path() / "one");
  const TmpfsMount two(dir.path() / "two");
  if (!one.mounted() || !two.mounted()) {
    GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
  }
  const fs::path input = dir.path() / "one" / "notes";
  const fs::path output = dir.path() / "two" / "notes";
  std::ofstream(input, std::ios::binary) << "two files.";
  std::ofstream(output, std::ios::binary) << "kept ";
  struct stat read_from {};
  struct stat written_to {};
  ASSERT_EQ(::stat(input.c_str(), &read_from), 0);
  ASSERT_EQ(::stat(output.c_str(), &written_to), 0);
  if (read_from.st_ino != written_to.st_ino) {
    GTEST_SKIP() << "the two fresh file systems gave their first files different inode numbers";
  }
  const int fd = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const InvocationResult result = run_program({.args = {program_path(input)}, .stdout_fd = fd});
  ::close(fd);
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(testing::escaped(testing::read_file(output)), testing::escaped("kept two files. \r\n\r\n"));
}

} // namespace
} // namespace riganda
