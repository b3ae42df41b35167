// The platform layer's promises that the reader and the composer rely on.
#include "platform.hpp"

#include "riganda.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#if __has_include(<pty.h>)
#include <pty.h> // openpty, on Linux
#endif
#include <sys/socket.h>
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

// Whether standard output feeds the input, from what the system tells of
// both: the same file on the same device, and then what kind of file it is,
// whether it is appended to and whether it holds anything. Inode numbers
// and devices cannot be arranged on a real system: here they are given.
TEST(Platform, OutputFeedsInputOnlyWhenItIsTheSameFileAndThatFileKeepsWhatIsWritten) {
  using platform::FileIdentity;
  using platform::FileKind;
  const FileIdentity file{.device = 2049, .file = {131, 0}};
  struct Case {
    const char* name;
    platform::InputFacts input;
    FileIdentity output;
    bool appending;
    bool feeds;
  };
  const std::vector<Case> cases{
      {"the same file, with text", {file, FileKind::regular, 10}, file, false, true},
      {"the same file, with text, appended to", {file, FileKind::regular, 10}, file, true, true},
      {"the same file, empty, appended to", {file, FileKind::regular, 0}, file, true, true},
      {"the same file, empty", {file, FileKind::regular, 0}, file, false, false},
      {"the same inode on another device", {file, FileKind::regular, 10}, {2050, {131, 0}}, true, false},
      {"another inode on the same device", {file, FileKind::regular, 10}, {2049, {132, 0}}, true, false},
      {"a file id that differs in its high half", {file, FileKind::regular, 10}, {2049, {131, 1}}, true, false},
      {"the same pipe, nothing in it", {file, FileKind::pipe, 0}, file, false, true},
      {"another pipe", {file, FileKind::pipe, 0}, {2049, {133, 0}}, false, false},
      {"the same device, appended to (/dev/null >> /dev/null)", {file, FileKind::other, 0}, file, true, false},
      {"the same terminal", {file, FileKind::other, 0}, file, false, false},
      {"the same block device", {file, FileKind::block, 0}, file, false, true},
      {"the same block device, appended to", {file, FileKind::block, 0}, file, true, true},
      {"another block device", {file, FileKind::block, 0}, {2050, {131, 0}}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::output_feeds_input(c.input, c.output, c.appending), c.feeds) << c.name;
  }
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

// A pipe in message mode hands a message longer than the read over in
// parts: each read but the last fails with ERROR_MORE_DATA and delivers its
// bytes all the same, and the next read goes on with the rest. Every byte
// is kept, and none of those reads is a failure.
TEST(PlatformWindows, MessagesLongerThanTheReadComeWhole) {
  const std::wstring name = L"\\\\.\\pipe\\riganda-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                                   4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  for (const std::string message : {"a first message, of words.", "x", "then a second, longer than seven."}) {
    DWORD put = 0;
    ASSERT_NE(WriteFile(client, message.data(), static_cast<DWORD>(message.size()), &put, nullptr), 0);
  }
  CloseHandle(client);
  // The system does split the first message: a read of 5 bytes of it says
  // there is more, with 5 bytes read.
  unsigned char start[5];
  DWORD got = 0;
  ASSERT_EQ(ReadFile(server, start, sizeof start, &got, nullptr), 0);
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  ASSERT_EQ(got, 5U);
  EXPECT_EQ(read_everything(platform::Input{server}), "st message, of words.xthen a second, longer than seven.");
  CloseHandle(server);
}

// A named pipe's server that writes, flushes and disconnects, the
// documented way to end a client's input: the client's next read fails
// with ERROR_PIPE_NOT_CONNECTED, which is the end of the input and no
// failed read. The whole text is reflowed, with status 0, from a pipe in
// byte mode and from one in message mode.
TEST(PlatformWindows, NamedPipeServerThatDisconnectsEndsTheInput) {
  for (const DWORD mode :
       {DWORD{PIPE_TYPE_BYTE | PIPE_READMODE_BYTE}, DWORD{PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE}}) {
    const std::wstring name =
        L"\\\\.\\pipe\\riganda-server-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(mode);
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, mode | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    const auto input = platform::open_input(name.c_str());
    ASSERT_TRUE(input.has_value()) << "error " << GetLastError();
    EXPECT_TRUE(input->may_pause);
    if ((mode & PIPE_READMODE_MESSAGE) != 0) {
      DWORD read_mode = PIPE_READMODE_MESSAGE;
      ASSERT_NE(SetNamedPipeHandleState(input->handle, &read_mode, nullptr, nullptr), 0) << "error " << GetLastError();
    }
    std::thread serve([server] {
      if (ConnectNamedPipe(server, nullptr) == 0) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
      }
      for (const std::string message : {"words from ", "a server.", " Then it disconnects."}) {
        DWORD put = 0;
        EXPECT_NE(WriteFile(server, message.data(), static_cast<DWORD>(message.size()), &put, nullptr), 0);
      }
      FlushFileBuffers(server); // until the client has read it all
      EXPECT_NE(DisconnectNamedPipe(server), 0) << "error " << GetLastError();
    });
    const testing::OutputFile output;
    const int status = reflow_input(*input, output.output(), nullptr);
    serve.join();
    EXPECT_EQ(status, status_ok) << "mode " << mode;
    EXPECT_EQ(testing::escaped(output.contents()),
              testing::escaped("words from a server. \r\n\r\nThen it disconnects. \r\n\r\n"))
        << "mode " << mode;
    platform::close_input(*input);
    CloseHandle(server);
  }
}

// A reader that has gone makes writes fail; the process lives on.
TEST(PlatformWindows, ClosedPipeReaderFailsTheWrite) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(CreatePipe(&read_end, &write_end, nullptr, 0), 0);
  CloseHandle(read_end);
  const unsigned char bytes[] = "lost";
  EXPECT_EQ(platform::write_all(platform::Output{write_end, false}, bytes, 4), platform::WriteResult::output_gone);
  CloseHandle(write_end);
}

// A wait for input on a pipe ends as soon as there is something to read,
// or the writer has gone; with nothing, only once its time has run out.
TEST(PlatformWindows, WaitForInputEndsWhenSomethingComesOrTheTimeRunsOut) {
  using std::chrono::milliseconds;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(CreatePipe(&read_end, &write_end, nullptr, 0), 0);
  const platform::Input input{read_end, true};
  const platform::Wait nothing = platform::wait_for_input(input, milliseconds(30));
  EXPECT_FALSE(nothing.arrived);
  EXPECT_GE(nothing.waited, milliseconds(30));
  DWORD put = 0;
  ASSERT_NE(WriteFile(write_end, "w", 1, &put, nullptr), 0);
  EXPECT_TRUE(platform::wait_for_input(input, milliseconds(60000)).arrived);
  char byte = 0;
  DWORD got = 0;
  ASSERT_NE(ReadFile(read_end, &byte, 1, &got, nullptr), 0);
  CloseHandle(write_end);
  EXPECT_TRUE(platform::wait_for_input(input, milliseconds(60000)).arrived) << "the writer has gone";
  CloseHandle(read_end);
}

// A read that must not wait: from a pipe with nothing in it yet it gives
// nothing_yet; with bytes there it reads them; once the writer has gone it
// finds the end.
TEST(PlatformWindows, ReadNowTellsAnEmptyPipeFromItsEnd) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(CreatePipe(&read_end, &write_end, nullptr, 0), 0);
  const platform::Input input{read_end, true};
  unsigned char got[8] = {};
  const platform::ReadResult empty = platform::read_now(input, got, sizeof got);
  EXPECT_TRUE(empty.nothing_yet);
  EXPECT_FALSE(empty.failed);
  DWORD put = 0;
  ASSERT_NE(WriteFile(write_end, "ab", 2, &put, nullptr), 0);
  const platform::ReadResult some = platform::read_now(input, got, sizeof got);
  EXPECT_FALSE(some.nothing_yet);
  EXPECT_EQ(some.count, 2U);
  CloseHandle(write_end);
  const platform::ReadResult end = platform::read_now(input, got, sizeof got);
  EXPECT_FALSE(end.nothing_yet) << "the end taken for a pause";
  EXPECT_FALSE(end.failed);
  EXPECT_EQ(end.count, 0U);
  CloseHandle(read_end);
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
  const bool written =
      platform::write_all(platform::Output{write_end, false}, reinterpret_cast<const unsigned char*>(sent.data()),
                          sent.size()) == platform::WriteResult::written;
  CloseHandle(write_end); // the reader meets the end, whatever was written
  reader.join();
  CloseHandle(read_end);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// Closing the output ends it for whoever reads it: the reader of a pipe
// finds the end at once.
TEST(PlatformWindows, ClosingTheOutputEndsThePipe) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(CreatePipe(&read_end, &write_end, nullptr, 0), 0);
  const unsigned char bytes[] = "last words";
  ASSERT_EQ(platform::write_all(platform::Output{write_end, false}, bytes, 10), platform::WriteResult::written);
  EXPECT_TRUE(platform::close_output(platform::Output{write_end, false}));
  // One read takes what was written; a further read would wait for ever
  // if the writing end were still open, so the pipe is only peeked at.
  unsigned char got[16];
  const platform::ReadResult read = platform::read_some(platform::Input{read_end}, got, sizeof got);
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(got), read.count), "last words");
  DWORD waiting = 0;
  EXPECT_EQ(PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr), 0) << "the writing end is still open";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(read_end);
}

// Standard output is written through piece by piece only on a console;
// into a pipe (or a file) it leaves in blocks.
platform::Output standard_output_as(HANDLE handle) {
  HANDLE const given = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, handle);
  const platform::Output output = platform::standard_output();
  SetStdHandle(STD_OUTPUT_HANDLE, given);
  return output;
}

TEST(PlatformWindows, APipeIsNotInteractive) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(CreatePipe(&read_end, &write_end, nullptr, 0), 0);
  EXPECT_FALSE(standard_output_as(write_end).interactive);
  CloseHandle(read_end);
  CloseHandle(write_end);
}

// The console the test was started from, if any: a console made for the
// test would pop up a window on Windows, and under Wine without a terminal
// it takes no calls.
TEST(PlatformWindows, AConsoleIsInteractive) {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "the test was not started from a console";
  }
  EXPECT_TRUE(standard_output_as(console).interactive);
  CloseHandle(console);
}

// A process started without standard output has no handle for it, or one
// that no longer names anything: closing it loses nothing, and is no
// failure.
TEST(PlatformWindows, OutputThatIsNotOpenClosesWithoutFailure) {
  HANDLE read_end = nullptr;
  HANDLE stale = nullptr;
  ASSERT_NE(CreatePipe(&read_end, &stale, nullptr, 0), 0);
  CloseHandle(read_end);
  CloseHandle(stale);
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, stale}) {
    EXPECT_TRUE(platform::close_output(platform::Output{handle, false})) << handle;
  }
}

#else

// Closing the output ends it for whoever reads it: the reader of a pipe
// finds the end at once.
TEST(PlatformPosix, ClosingTheOutputEndsThePipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const unsigned char bytes[] = "last words";
  ASSERT_EQ(platform::write_all(platform::Output{ends[1], false}, bytes, 10), platform::WriteResult::written);
  EXPECT_TRUE(platform::close_output(platform::Output{ends[1], false}));
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0); // a writing end left open must not hang the test
  EXPECT_EQ(read_everything(platform::Input{ends[0]}), "last words");
  ::close(ends[0]);
}

// A process started without standard output has nothing to close: that
// loses nothing, and is no failure.
TEST(PlatformPosix, OutputThatIsNotOpenClosesWithoutFailure) {
  const int unused = ::dup(STDERR_FILENO);
  ASSERT_GE(unused, 0);
  ::close(unused);
  EXPECT_TRUE(platform::close_output(platform::Output{unused, false}));
}

// Started without standard output, a process is given that descriptor for
// the next file it opens. The input never takes it: standard output stays
// closed, and cannot be taken for the input.
TEST(PlatformPosix, InputNeverTakesAStandardDescriptor) {
  const TempDir dir;
  const auto path = dir.write("text", "words");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(STDOUT_FILENO);
    const auto input = platform::open_input(path.c_str());
    if (!input) {
      ::_exit(2);
    }
    const bool output_still_closed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF;
    ::_exit(input->handle > STDERR_FILENO && output_still_closed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 1 ? "the input took standard output's place"
                                                                 : "it did not open");
}

TEST(PlatformPosix, ClosedPipeReaderFailsTheWriteWithoutASignal) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const platform::Output out = platform::standard_output(); // ignores SIGPIPE, as the program does
  (void)out;
  const unsigned char bytes[] = "lost";
  EXPECT_EQ(platform::write_all(platform::Output{ends[1], false}, bytes, 4), platform::WriteResult::output_gone);
  ::close(ends[1]);
}

#if __has_include(<pty.h>)
// A terminal whose other end has closed (a window shut, an ssh session
// dropped) fails every write with EIO, for good: it has gone, as a pipe
// without a reader has. Until then its writes go through.
TEST(PlatformPosix, HungUpTerminalIsGone) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const platform::Output terminal{slave, true};
  const unsigned char bytes[] = "seen";
  EXPECT_EQ(platform::write_all(terminal, bytes, 4), platform::WriteResult::written);
  ::close(master);
  EXPECT_EQ(platform::write_all(terminal, bytes, 4), platform::WriteResult::output_gone);
  ::close(slave);
}

// A terminal as both the input and the output (riganda /dev/tty >
// /dev/tty) is interactive use, not an output that feeds its input.
TEST(PlatformPosix, TerminalAsInputAndOutputIsAllowed) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const auto input = platform::open_input(::ttyname(slave));
  ASSERT_TRUE(input.has_value());
  EXPECT_FALSE(platform::output_is_input(*input, platform::Output{slave, true}));
  platform::close_input(*input);
  ::close(slave);
  ::close(master);
}
#endif

// Only a closed pipe or a hung-up terminal is gone for good; any other
// refusal is a failure that a later write may not meet.
TEST(PlatformPosix, FullDeviceFailsTheWriteButIsNotGone) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) {
    GTEST_SKIP() << "this system has no /dev/full";
  }
  const unsigned char bytes[] = "lost";
  EXPECT_EQ(platform::write_all(platform::Output{full, false}, bytes, 4), platform::WriteResult::failed);
  ::close(full);
}

// Which inputs may keep a read waiting for their writer: a pipe, a FIFO, a
// socket, a terminal, and on Linux every other character device, whose
// non-blocking reads say whether they would wait (/dev/kmsg's would, for the
// next message; /dev/zero's never do); not a regular file, nor a block
// device. A socket cannot be opened anew by name: the program reads the
// descriptor that the name stands for.
TEST(PlatformPosix, InputsThatMayPause) {
  const TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, a FIFO needs no other program to open.
  const int fifo_held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo_held, 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
#ifdef __linux__
  constexpr bool devices_may_pause = true;
#else
  constexpr bool devices_may_pause = false;
#endif
  struct Case {
    std::string path;
    bool may_pause;
  };
  std::vector<Case> cases{
      {dir.write("file", "words").string(), false},
      {"/dev/null", devices_may_pause},
      {"/dev/zero", devices_may_pause},
      {fifo.string(), true},
      {"/proc/self/fd/" + std::to_string(pipe_ends[0]), true},
      {"/dev/fd/" + std::to_string(sockets[0]), true},
  };
  for (const char* device : {"/dev/kmsg", "/dev/loop0"}) {
    const int fd = ::open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      cases.push_back({device, std::string_view(device) == "/dev/kmsg" && devices_may_pause});
    }
  }
  int master = -1;
  int slave = -1;
#if __has_include(<pty.h>)
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  cases.push_back({::ttyname(slave), true});
#endif
  for (const Case& c : cases) {
    const auto input = platform::open_input(c.path.c_str());
    ASSERT_TRUE(input.has_value()) << c.path;
    EXPECT_EQ(input->may_pause, c.may_pause) << c.path;
    platform::close_input(*input);
  }
  for (const int fd : {fifo_held, pipe_ends[0], pipe_ends[1], sockets[0], sockets[1], master, slave}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// The names of the program's own descriptors, where the system refuses to
// open them anew (a socket: ENXIO), give those very descriptors, as copies
// above the standard ones: every name for a descriptor, and only those.
// A descriptor that is not open gives nothing, as does a name that only
// looks like one.
TEST(PlatformPosix, DescriptorThatCannotBeOpenedAnewIsReadItself) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const std::string number = std::to_string(sockets[0]);
  for (const std::string& name : {"/dev/fd/" + number, "/proc/self/fd/" + number}) {
    const auto input = platform::open_input(name.c_str());
    ASSERT_TRUE(input.has_value()) << name;
    EXPECT_GT(input->handle, STDERR_FILENO) << name;
    EXPECT_NE(input->handle, sockets[0]) << name << ": the caller's own descriptor, which the close would take";
    EXPECT_TRUE(input->is_socket) << name;
    platform::close_input(*input);
  }
  EXPECT_GE(::fcntl(sockets[0], F_GETFL), 0) << "the caller's descriptor was closed";
  const int unused = 1000;
  ASSERT_LT(::fcntl(unused, F_GETFL), 0);
  for (const std::string& name : std::vector<std::string>{"/dev/fd/" + std::to_string(unused), "/dev/fd/0" + number,
                                                          "/dev/fd/+" + number, "/dev/fd/" + number + "x", "/dev/fd/",
                                                          "/tmp/fd/" + number, "/dev/fd/99999999999999999999"}) {
    EXPECT_FALSE(platform::open_input(name.c_str()).has_value()) << name;
  }
  ::close(sockets[0]);
  ::close(sockets[1]);
}

// A file that the caller opened before its permissions changed cannot be
// opened anew by name (EACCES): it is read through the caller's own
// descriptor, and as the output too it is still known for the input
// itself. The child gives up root first, which would open anything.
TEST(PlatformPosix, FileReadThroughTheCallersDescriptorIsStillKnownAsTheOutput) {
  const TempDir dir;
  const auto path = dir.write("notes", "words.");
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  const std::string name = "/dev/fd/" + std::to_string(fd);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    if (::geteuid() == 0 && ::setuid(nobody) != 0) {
      ::_exit(3);
    }
    const auto input = platform::open_input(name.c_str());
    if (!input) {
      ::_exit(2);
    }
    ::_exit(platform::output_is_input(*input, platform::Output{fd, false}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 2   ? "it did not open"
                                        : WEXITSTATUS(status) == 1 ? "the output was not known for the input"
                                                                   : "the child could not give up root");
}

// A socket that the caller shares is read without a flag set on it: a read
// that must not wait is asked of that one call. It gives nothing_yet while
// the socket is empty, the bytes once they are there, and the end once the
// writer has shut its end; read_some waits for bytes, as a read always did.
TEST(PlatformPosix, ReadNowOfASharedSocketChangesNoFlagOfIt) {
  using std::chrono::milliseconds;
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const int flags_before = ::fcntl(sockets[0], F_GETFL);
  const auto input = platform::open_input(("/dev/fd/" + std::to_string(sockets[0])).c_str());
  ASSERT_TRUE(input.has_value());
  EXPECT_FALSE(input->reads_at_once);
  unsigned char got[8] = {};
  const platform::ReadResult empty = platform::read_now(*input, got, sizeof got);
  EXPECT_TRUE(empty.nothing_yet);
  EXPECT_FALSE(empty.failed);
  ASSERT_EQ(::write(sockets[1], "ab", 2), 2);
  const platform::ReadResult some = platform::read_now(*input, got, sizeof got);
  EXPECT_EQ(some.count, 2U);
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(::write(sockets[1], "c", 1), 1);
  });
  const platform::ReadResult waited = platform::read_some(*input, got, sizeof got);
  writer.join();
  EXPECT_FALSE(waited.failed);
  EXPECT_EQ(waited.count, 1U);
  ASSERT_EQ(::shutdown(sockets[1], SHUT_WR), 0);
  const platform::ReadResult end = platform::read_now(*input, got, sizeof got);
  EXPECT_FALSE(end.nothing_yet);
  EXPECT_FALSE(end.failed);
  EXPECT_EQ(end.count, 0U);
  EXPECT_EQ(::fcntl(sockets[0], F_GETFL), flags_before) << "a flag of the shared socket changed";
  platform::close_input(*input);
  ::close(sockets[0]);
  ::close(sockets[1]);
}

// A wait for input ends as soon as there is something to read, or the end
// of the pipe; with nothing, only once its time has run out.
TEST(PlatformPosix, WaitForInputEndsWhenSomethingComesOrTheTimeRunsOut) {
  using std::chrono::milliseconds;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const platform::Input input{ends[0], true};

  const platform::Wait nothing = platform::wait_for_input(input, milliseconds(30));
  EXPECT_FALSE(nothing.arrived);
  EXPECT_GE(nothing.waited, milliseconds(30));

  // Bytes written part-way through a long wait end it then: not before
  // they came (the writer's clock, read just before its write, is the
  // bound: its sleep began before the wait did), and not at the limit.
  std::chrono::steady_clock::time_point written_at{};
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    written_at = std::chrono::steady_clock::now();
    EXPECT_EQ(::write(ends[1], "w", 1), 1);
  });
  const platform::Wait some = platform::wait_for_input(input, milliseconds(60000));
  const std::chrono::steady_clock::time_point ended_at = std::chrono::steady_clock::now();
  writer.join();
  EXPECT_TRUE(some.arrived);
  EXPECT_GE(ended_at, written_at) << "the wait ended before the bytes came";
  EXPECT_LT(some.waited, milliseconds(30000)) << "the wait went on after the bytes came";

  char byte = 0;
  ASSERT_EQ(::read(ends[0], &byte, 1), 1);
  ::close(ends[1]);
  EXPECT_TRUE(platform::wait_for_input(input, milliseconds(60000)).arrived) << "the end of the pipe";
  ::close(ends[0]);
}

// A read that must not wait: from a pipe with nothing in it yet it gives
// nothing_yet, at once; with bytes there it reads them; at the pipe's end it
// finds the end. read_some on the same input waits for the bytes, as a read
// always did. Both ways of telling: the pipe opened anew by name, which the
// program makes non-blocking on Linux (and so leaves the descriptor that it
// was opened through as it was), and the descriptor as it is, where a poll
// asks.
TEST(PlatformPosix, ReadNowTellsAnEmptyPipeFromItsEnd) {
  using std::chrono::milliseconds;
  for (const bool by_name : {true, false}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int flags_before = ::fcntl(ends[0], F_GETFL);
    platform::Input input{ends[0], true};
    if (by_name) {
      const auto opened = platform::open_input(("/proc/self/fd/" + std::to_string(ends[0])).c_str());
      ASSERT_TRUE(opened.has_value());
      input = *opened;
#ifdef __linux__
      EXPECT_TRUE(input.reads_at_once);
#endif
      EXPECT_EQ(::fcntl(ends[0], F_GETFL), flags_before) << "the descriptor it was opened through changed";
    }
    const std::string how = by_name ? "opened by name" : "as handed over";
    unsigned char got[8] = {};

    const platform::ReadResult empty = platform::read_now(input, got, sizeof got);
    EXPECT_TRUE(empty.nothing_yet) << how;
    EXPECT_FALSE(empty.failed) << how;

    ASSERT_EQ(::write(ends[1], "ab", 2), 2);
    const platform::ReadResult some = platform::read_now(input, got, sizeof got);
    EXPECT_FALSE(some.nothing_yet) << how;
    EXPECT_EQ(some.count, 2U) << how;

    std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(20));
      EXPECT_EQ(::write(ends[1], "c", 1), 1);
    });
    const platform::ReadResult waited = platform::read_some(input, got, sizeof got);
    writer.join();
    EXPECT_FALSE(waited.failed) << how << ": a read that had to wait failed";
    EXPECT_EQ(waited.count, 1U) << how;

    ::close(ends[1]);
    const platform::ReadResult end = platform::read_now(input, got, sizeof got);
    EXPECT_FALSE(end.nothing_yet) << how << ": the end taken for a pause";
    EXPECT_FALSE(end.failed) << how;
    EXPECT_EQ(end.count, 0U) << how;
    if (by_name) {
      platform::close_input(input);
    }
    ::close(ends[0]);
  }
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
