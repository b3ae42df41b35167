// The platform layer's promises that the reader and the composer rely on.
#include "platform.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#if __has_include(<pty.h>)
#include <pty.h> // openpty, on Linux
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace riganda {
namespace {

using testing::Bytes;
using testing::TempDir;

Bytes read_everything(platform::Input input) {
  Bytes all;
  unsigned char chunk[7];
  while (true) {
    const platform::ReadResult got = platform::read_some(input, chunk, sizeof chunk);
    EXPECT_FALSE(got.failed);
    if (got.failed || got.count == 0) {
      return all;
    }
    all.append(reinterpret_cast<const char*>(chunk), got.count);
  }
}

TEST(Platform, FolderIsRefused) {
  const TempDir dir;
  EXPECT_FALSE(platform::open_input(dir.path().c_str()).has_value());
}

TEST(Platform, BytesComeRawWithNoEndOfFileByte) {
  const TempDir dir;
  const Bytes content = "one\r\ntwo\x1a three\n\x1a\r";
  const auto input = platform::open_input(dir.write("raw", content).c_str());
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(read_everything(*input), content);
  platform::close_input(*input);
}

#ifdef _WIN32

// Another program holds the file open for writing, letting others read: it
// opens, and what has been written so far is read.
TEST(PlatformWindows, FileHeldOpenForWritingIsShared) {
  const TempDir dir;
  const auto path = dir.write("held", "held open.");
  HANDLE writer =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  const auto input = platform::open_input(path.c_str());
  ASSERT_TRUE(input.has_value()) << "error " << GetLastError();
  EXPECT_EQ(read_everything(*input), "held open.");
  platform::close_input(*input);
  CloseHandle(writer);
}

// The writer closing its end of a pipe is the end of the input, not a
// failed read.
TEST(PlatformWindows, ClosedPipeWriterIsTheEnd) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(CreatePipe(&read_end, &write_end, nullptr, 0), 0);
  std::thread writer([write_end] {
    DWORD put = 0;
    WriteFile(write_end, "piped words", 11, &put, nullptr);
    CloseHandle(write_end);
  });
  EXPECT_EQ(read_everything(platform::Input{read_end}), "piped words");
  writer.join();
  CloseHandle(read_end);
}

// A reader that has gone makes writes fail; the process lives on.
TEST(PlatformWindows, ClosedPipeReaderFailsTheWrite) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(CreatePipe(&read_end, &write_end, nullptr, 0), 0);
  CloseHandle(read_end);
  const unsigned char bytes[] = "lost";
  EXPECT_FALSE(platform::write_all(platform::Output{write_end, false}, bytes, 4));
  CloseHandle(write_end);
}

// Whoever started the program may have left its output pipe in
// non-blocking mode: a full pipe then takes nothing, and WriteFile says so
// by success with no bytes written. The writer must wait for room, not
// drop the block. A pipe of 4 KiB, a reader that starts late, 1 MiB to
// write.
TEST(PlatformWindows, FullNonBlockingPipeIsWaitedFor) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(CreatePipe(&read_end, &write_end, nullptr, 4096), 0);
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_NE(SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr), 0) << "error " << GetLastError();
  Bytes sent(std::size_t{1} << 20, 'x');
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>('a' + i % 23);
  }
  Bytes received;
  std::thread reader([&] {
    Sleep(100);
    std::array<char, 65536> chunk{};
    DWORD got = 0;
    while (received.size() < sent.size() && ReadFile(read_end, chunk.data(), chunk.size(), &got, nullptr) != 0) {
      received.append(chunk.data(), got);
    }
  });
  const bool written = platform::write_all(platform::Output{write_end, false},
                                           reinterpret_cast<const unsigned char*>(sent.data()), sent.size());
  CloseHandle(write_end); // the reader meets the end, whatever was written
  reader.join();
  CloseHandle(read_end);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

#else

TEST(PlatformPosix, ClosedPipeReaderFailsTheWriteWithoutASignal) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const platform::Output out = platform::standard_output(); // ignores SIGPIPE, as the program does
  (void)out;
  const unsigned char bytes[] = "lost";
  EXPECT_FALSE(platform::write_all(platform::Output{ends[1], false}, bytes, 4));
  ::close(ends[1]);
}

// A sparse file past 4 GiB, which takes next to no room: it opens, a read
// from beyond the 4 GiB offset gives the bytes there, and as the output it
// is known for the input itself. On a 32-bit system each of these needs
// 64-bit file offsets; without them open() and fstat() fail (EOVERFLOW).
TEST(PlatformPosix, FileLargerThanFourGiBOpensReadsAndIsKnownAsTheOutput) {
  static_assert(sizeof(off_t) >= 8, "the test's own calls need 64-bit offsets, as the build gives every file");
  const TempDir dir;
  const auto path = dir.write("large", "head ");
  constexpr off_t tail_at = (off_t{1} << 32) + 5;
  const Bytes tail = "tail words.";
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::pwrite(writer, tail.data(), tail.size(), tail_at), static_cast<ssize_t>(tail.size()));
  struct stat written {};
  ASSERT_EQ(::fstat(writer, &written), 0);
  ASSERT_EQ(written.st_size, tail_at + static_cast<off_t>(tail.size()));
  const auto input = platform::open_input(path.c_str());
  ASSERT_TRUE(input.has_value());
  ASSERT_EQ(::lseek(input->handle, tail_at, SEEK_SET), tail_at);
  EXPECT_EQ(read_everything(*input), tail);
  EXPECT_TRUE(platform::output_is_input(*input, platform::Output{writer, false}));
  platform::close_input(*input);
  ::close(writer);
}

#if __has_include(<pty.h>)
// A terminal named as the input must not become the controlling terminal
// of a process that has none: the child below starts a session of its own,
// opens a terminal through the platform layer, and then asks for its
// controlling terminal, which it should still not have.
TEST(PlatformPosix, TerminalAsInputDoesNotBecomeTheControllingTerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string slave_path = ::ttyname(slave);
  ::close(slave);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    const auto input = platform::open_input(slave_path.c_str());
    if (!input) {
      ::_exit(2);
    }
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
    ::_exit(tty < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 1 ? "it became the controlling terminal"
                                                                 : "it did not open");
}
#endif

#endif

} // namespace
} // namespace riganda
