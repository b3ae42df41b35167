#include "held_output.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace riganda::testing {
namespace {

using namespace std::string_literals;

void gather(HeldOutput& held, const Bytes& bytes) {
  std::memcpy(held.block.data() + held.used, bytes.data(), bytes.size());
  held.used += bytes.size();
}

Bytes gathered(const HeldOutput& held) {
  const std::span<const unsigned char> bytes = held.block.first(held.used);
  return {bytes.begin(), bytes.end()};
}

// How much of what is held ends at the end of a piece, in parts of 255
// bytes of a word longer than the word store, worked out by hand.
TEST(HeldOutputPieces, EndAtASeparatorOrALineEnd) {
  struct Case {
    const char* name;
    Bytes held;
    std::size_t whole;
  };
  const std::vector<Case> cases{
      {"nothing", "", 0},
      {"a word and its separator", "one ", 4},
      {"words, then a word cut", "one two th", 8},
      {"a line end and a blank line", "one. \r\n\r\n", 9},
      {"a line end, then a word cut", "one. \r\n\r\nth", 9},
      {"only a word cut", "th", 0},
      {"a word shorter than a piece", "one " + Bytes(254, 'x'), 4},
      {"a word of one piece", "one " + Bytes(255, 'x'), 259},
      {"a word of a piece and more", "one " + Bytes(300, 'x'), 259},
      {"a word of two pieces and more", Bytes(600, 'x'), 510},
  };
  for (const Case& c : cases) {
    const OutputFile file;
    Stored<HeldOutput> held = stored_held_output(file.output(), output_block_size);
    gather(held.component, c.held);
    EXPECT_EQ(whole_pieces(held.component, 255), c.whole) << c.name;
  }
}

// What is handed on leaves in one write, and the rest waits at the start of
// the block for what follows it.
TEST(HeldOutputHandOn, KeepsTheRestAtTheStartOfTheBlock) {
  const OutputFile file;
  Stored<HeldOutput> stored = stored_held_output(file.output(), output_block_size);
  HeldOutput& held = stored.component;
  gather(held, "one two th");
  hand_on_first(held, 8);
  EXPECT_EQ(file.contents(), "one two ");
  EXPECT_EQ(gathered(held), "th");
  gather(held, "ree ");
  flush_output(held);
  EXPECT_EQ(file.contents(), "one two three ");
  EXPECT_EQ(held.used, 0U);
  EXPECT_FALSE(held.any_write_failed);
}

#ifndef _WIN32

// A failed write is remembered for the exit status after later writes
// succeed: the output here is /dev/full, then a file put in its place.
TEST(HeldOutputFailure, FailedWriteIsRememberedAfterOneThatSucceeds) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) {
    GTEST_SKIP() << "this system has no /dev/full";
  }
  const OutputFile file;
  Stored<HeldOutput> stored = stored_held_output(platform::Output{full, false}, output_block_size);
  HeldOutput& held = stored.component;
  gather(held, "lost ");
  flush_output(held);
  EXPECT_TRUE(held.any_write_failed);
  EXPECT_FALSE(held.output_gone);
  ASSERT_EQ(::dup2(file.output().handle, full), full);
  gather(held, "kept ");
  flush_output(held);
  EXPECT_EQ(file.contents(), "kept ");
  EXPECT_TRUE(held.any_write_failed);
  EXPECT_FALSE(held.output_gone);
  ::close(full);
}

#endif

} // namespace
} // namespace riganda::testing
