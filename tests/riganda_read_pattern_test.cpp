// End-to-end tests of the program's reads and writes as the shim sees
// them: their sizes, and the read that finds the end.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

namespace riganda::testing {
namespace {

using ReadPattern = WithShim;

// A last word that runs up to the last byte is ended by the read that finds
// the end; nothing reads again after it.
TEST_F(ReadPattern, WordAtTheVeryEndIsFollowedByNoFurtherRead) {
  const InvocationResult result = run_program(
      {.args = {(fs::path(RIGANDA_CASES_DIR) / "last_word_runs_to_the_end.in").string()}, .with_io_shim = true});
  expect_reflowed(result, "alpha beta ");
  expect_read_to_the_end_once(result.calls);
}

// Input is read ahead in 64 KiB blocks, and output to a pipe leaves in
// blocks of at least 64 KiB; only the last write may be shorter.
TEST_F(ReadPattern, ReadsAndWritesGoInLargeBlocks) {
  TempDir dir;
  const fs::path input = dir.write("prose", prose_text());
  const InvocationResult result = run_program({.args = {input.string()}, .with_io_shim = true});
  expect_reflowed(result, prose_expected());
  const std::vector<Call>& calls = result.calls;
  std::vector<long> writes;
  for (const Call& call : calls) {
    if (call.kind == "read") {
      EXPECT_GE(call.requested, 64 * 1024);
    } else if (call.kind == "write") {
      writes.push_back(call.requested);
    }
  }
  ASSERT_GT(writes.size(), 2U);
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
    EXPECT_GE(writes[i], 64 * 1024) << "write " << i;
  }
}

// A source that keeps its pipe fed is never taken for one that pauses:
// reflowed through /dev/stdin, the output leaves in about as many writes as
// from the same text in a file (a wait longer than the longest quiet wait,
// on a busy machine, may add one now and then). The pipe is read as an
// input that may pause, whose reads do not wait (a fast machine may never
// find it empty, so a wait cannot be counted on); a file is never waited
// on.
TEST_F(ReadPattern, FedPipeIsWrittenInBlocksAsAFileIs) {
  constexpr int sentences = 150000; // some 9 MiB, 36 output blocks
  TempDir dir;
  const Bytes text = prose_text(sentences);
  const fs::path file = dir.write("prose", text);
  const InvocationResult from_file = run_program({.args = {file.string()}, .with_io_shim = true});
  const InvocationResult from_pipe = run_program({.args = {"/dev/stdin"}, .stdin_bytes = &text, .with_io_shim = true});
  const Bytes expected = prose_expected(sentences);
  EXPECT_TRUE(same_bytes(from_file.out, expected));
  EXPECT_TRUE(same_bytes(from_pipe.out, expected));
  const std::vector<Call>& file_calls = from_file.calls;
  const std::vector<Call>& pipe_calls = from_pipe.calls;
  const std::size_t file_writes = results_of(file_calls, "write").size();
  const std::size_t pipe_writes = results_of(pipe_calls, "write").size();
  EXPECT_GE(file_writes, 30U);
  EXPECT_LE(pipe_writes, file_writes + file_writes / 2) << "a fed pipe's output left in pieces";
  EXPECT_EQ(results_of(file_calls, "wait").size(), 0U) << "a file waited on";
  EXPECT_EQ(results_of(file_calls, "nonblock").size(), 0U) << "a file taken for an input that may pause";
  EXPECT_EQ(results_of(pipe_calls, "nonblock"), std::vector<long>{0})
      << "the pipe not read as an input that may pause: the test tested nothing";
}

// A device that never makes a read wait costs no more than before: read
// one block a call, none of them found empty, and never waited on. The
// reader stops after a few blocks of output, which ends the invocation.
TEST_F(ReadPattern, DeviceThatNeverWaitsIsReadAsAFileIs) {
  if (::access("/dev/urandom", R_OK) != 0) {
    GTEST_SKIP() << "this system has no /dev/urandom";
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
  long reads = 0;
  for (const Call& call : result.calls) {
    EXPECT_NE(call.kind, "wait") << "a device that always has bytes was waited on";
    if (call.kind == "read") {
      ++reads;
      EXPECT_EQ(call.result, call.requested) << "read " << reads << " did not fill its block";
    }
  }
  EXPECT_GT(reads, 10);
}

} // namespace
} // namespace riganda::testing
