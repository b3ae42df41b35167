// End-to-end tests of the pause step: the program reads a FIFO whose
// writer goes quiet while it holds the FIFO open, as a slow producer does.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace riganda::testing {
namespace {

// A FIFO in a folder of its own, for the program to read by name.
class PausedInput : public PosixOnly {
protected:
  void SetUp() override {
    PosixOnly::SetUp();
    if (IsSkipped()) {
      return;
    }
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // The writer below writes into a FIFO that the program may have closed.
    std::signal(SIGPIPE, SIG_IGN);
  }

  TempDir dir_;
  std::filesystem::path fifo_ = dir_.path() / "fifo";
};

void write_all(int fd, std::string_view bytes) {
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The reader downstream has gone before the first write, and the writer
// holds the FIFO open and quiet after its first words: the hand-on before
// the wait finds the output gone, and the program ends there, with status 1,
// and reads nothing more: it ends while the writer is still quiet. (A
// program that read on would wait as long as the writer is quiet: here ten
// seconds, and then it reads the words written after them.)
TEST_F(PausedInput, ReaderGoneDuringAPauseEndsTheInvocationThere) {
  int out[2];
  make_pipe(out);
  ::close(out[0]);
  std::atomic<bool> ended = false;
  bool ended_while_quiet = false;
  std::thread writer([&] {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    write_all(fd, "one two ");
    for (int hundredths = 0; hundredths < 1000 && !ended; ++hundredths) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended_while_quiet = ended;
    static_cast<void>(::write(fd, "three ", 6)); // the program may have closed the FIFO
    ::close(fd);
  });
  const InvocationResult result = run_program({.args = {program_path(fifo_)}, .stdout_fd = out[1]});
  ended = true;
  ::close(out[1]);
  writer.join();
  EXPECT_TRUE(ended_while_quiet) << "the program waited on its input after its reader had gone";
  EXPECT_EQ(result.status, status_failure);
  EXPECT_EQ(result.err, "");
}

// The writer pauses inside a word: during the pause the reader downstream
// sees the words before it, each whole with its space, and nothing of the
// word that the pause cuts; that word comes whole once the rest of it does.
// The writer waits up to ten seconds for the first words, and a little
// longer for any more, then writes the rest.
TEST_F(PausedInput, APauseInsideAWordHandsOnTheWordsBeforeIt) {
  WatchedPipe out;
  Bytes during_pause;
  std::thread writer([&] {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    write_all(fd, "one two thr");
    static_cast<void>(out.comes_to("one two "));
    // Ten times the longest quiet wait: time for a second write, if the
    // program were to make one.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    during_pause = out.so_far();
    write_all(fd, "ee four");
    ::close(fd);
  });
  const InvocationResult result = run_program({.args = {program_path(fifo_)}, .stdout_fd = out.fd()});
  writer.join();
  EXPECT_EQ(escaped(during_pause), "one two ");
  EXPECT_EQ(escaped(out.received()), "one two three four ");
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(result.err, "");
}

} // namespace
} // namespace riganda::testing
