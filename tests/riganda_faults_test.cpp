// End-to-end tests with faults injected between the program and the
// system.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace riganda::testing {
namespace {

// Faults injected between the shipped program and the system: the shim
// makes chosen read() and write() calls fail, stop short or be
// interrupted.
class Faults : public WithShim {
protected:
  InvocationResult run_with(const Bytes& text, const std::string& reads, const std::string& writes) {
    input_ = dir_.write("input", text);
    return run_program({.args = {input_.string()},
                        .environment = {"RIGANDA_SHIM_READS=" + reads, "RIGANDA_SHIM_WRITES=" + writes},
                        .with_io_shim = true});
  }

private:
  TempDir dir_;
  fs::path input_;
};

TEST_F(Faults, InterruptedReadsAndWritesAreRetried) {
  const Bytes text = prose_text();
  const InvocationResult result = run_with(text, "eintr,eintr,100,eintr,-,eintr", "eintr,eintr,-,eintr");
  expect_reflowed(result, prose_expected());
  const std::vector<long> writes = results_of(result.calls, "write");
  EXPECT_EQ(std::count(writes.begin(), writes.end(), -1), 3) << "the three interruptions were met and retried";
}

TEST_F(Faults, ShortWritesAreCompleted) {
  const InvocationResult result = run_with(prose_text(), "", "1,2,3,1000,7,4095");
  expect_reflowed(result, prose_expected());
}

TEST_F(Faults, FailedWriteIsReportedAndTheRestStillGoesOut) {
  // The first block is lost; the blocks after it are written. A write that
  // takes nothing fails too: tried again, it might never end.
  const Bytes text = prose_text();
  const Bytes expected = prose_expected();
  for (const char* failure : {"eio", "enospc", "0"}) {
    SCOPED_TRACE(failure);
    const InvocationResult result = run_with(text, "", failure);
    EXPECT_EQ(result.status, status_failure);
    EXPECT_EQ(result.err, "");
    ASSERT_LT(result.out.size(), expected.size());
    EXPECT_EQ(result.out, expected.substr(expected.size() - result.out.size()));
  }
}

// A reader that goes part-way, as `riganda big.txt | head` does: the
// blocks before it are there, and the program stops at the write that finds
// it gone, with no further read or write. Any other failed write loses its
// block and the program goes on to the end of the input.
TEST_F(Faults, ReaderGonePartWayEndsTheInvocationThere) {
  const Bytes expected = prose_expected();
  const InvocationResult result = run_with(prose_text(), "", "-,-,epipe");
  EXPECT_EQ(result.status, status_failure);
  EXPECT_EQ(result.err, "");
  EXPECT_GE(result.out.size(), 2 * output_block_size) << "the two blocks before";
  EXPECT_LT(result.out.size(), expected.size());
  EXPECT_EQ(result.out, expected.substr(0, result.out.size()));
  const std::vector<Call>& calls = result.calls;
  const std::vector<long> writes = results_of(calls, "write");
  ASSERT_EQ(writes.size(), 3U) << "writes after the one that found the reader gone";
  EXPECT_EQ(writes.back(), -1);
  EXPECT_EQ(calls_after_the_failed_write(calls, "read"), 0);
}

} // namespace
} // namespace riganda::testing
