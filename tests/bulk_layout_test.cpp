// The bulk layout's line finder against the rule counted out word by word.
// (The whole layout is held to the plain model by the reflow tests and the
// fuzzer; this catches a wrong line end where it is made.)
#include "bulk_layout.hpp"
#include "plain_bits.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>

namespace riganda::bulk {
namespace {

// The kernel settings that the line finder takes, without any instruction
// of a particular processor: PDEP one pick at a time.
struct Plain {
  static int popcount(std::uint64_t bits) { return std::popcount(bits); }
  static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) { return plain_deposit(picks, bits); }
};

struct Counted {
  std::uint64_t breaks;
  int words_on_line;
  friend bool operator==(const Counted&, const Counted&) = default;
};

// The rule, a separator at a time.
Counted count_out(std::uint64_t separators, std::uint64_t sentence_ends, int words_on_line) {
  Counted counted{0, words_on_line};
  for (unsigned i = 0; i < 64; ++i) {
    if (((separators >> i) & 1) == 0) {
      continue;
    }
    ++counted.words_on_line;
    if (((sentence_ends >> i) & 1) != 0 || counted.words_on_line == max_words_per_line) {
      counted.breaks |= std::uint64_t{1} << i;
      counted.words_on_line = 0;
    }
  }
  return counted;
}

Counted found(std::uint64_t separators, std::uint64_t sentence_ends, int words_on_line) {
  const Lines lines = lines_of<Plain>(separators, sentence_ends, words_on_line);
  return {lines.breaks, lines.words_on_line};
}

void PrintTo(const Counted& counted, std::ostream* out) {
  *out << std::hex << "breaks 0x" << counted.breaks << std::dec << ", " << counted.words_on_line << " on the line";
}

// Separators on every other byte from `first`, `count` of them.
constexpr std::uint64_t every_other(unsigned first, unsigned count) {
  std::uint64_t bits = 0;
  for (unsigned i = 0; i < count; ++i) {
    bits |= std::uint64_t{1} << (first + 2 * i);
  }
  return bits;
}

TEST(LineFinder, CasesWorkedOutByHand) {
  struct Case {
    const char* name;
    std::uint64_t separators;
    std::uint64_t sentence_ends;
    int words_on_line;
    Counted expected;
  };
  const std::uint64_t thirty_two = every_other(1, 32);
  const Case cases[] = {
      {"no words", 0, 0, 5, {0, 5}},
      {"a few words", every_other(1, 3), 0, 0, {0, 3}},
      {"the twelfth word", every_other(1, 12), 0, 0, {std::uint64_t{1} << 23, 0}},
      {"the line began before the window", 0b1000100, 0, 11, {0b100, 1}},
      {"thirty-two words",
       thirty_two,
       0,
       7,
       {(std::uint64_t{1} << 9) | (std::uint64_t{1} << 33) | (std::uint64_t{1} << 57), 3}},
      {"one full stop", every_other(1, 5), std::uint64_t{1} << 5, 0, {std::uint64_t{1} << 5, 2}},
      {"a full stop on the twelfth word", every_other(1, 12), std::uint64_t{1} << 23, 0, {std::uint64_t{1} << 23, 0}},
      {"the line fills before the full stop",
       every_other(1, 6),
       std::uint64_t{1} << 11,
       10,
       {(std::uint64_t{1} << 3) | (std::uint64_t{1} << 11), 0}},
      {"twelve words after the full stop",
       every_other(1, 20),
       std::uint64_t{1} << 13,
       0,
       {(std::uint64_t{1} << 13) | (std::uint64_t{1} << 37), 1}},
      {"every word ends a sentence", thirty_two, thirty_two, 4, {thirty_two, 0}},
      {"two full stops with a line between them",
       thirty_two,
       (std::uint64_t{1} << 1) | (std::uint64_t{1} << 31),
       0,
       {(std::uint64_t{1} << 1) | (std::uint64_t{1} << 25) | (std::uint64_t{1} << 31) | (std::uint64_t{1} << 55), 4}},
      {"two lines between two full stops",
       thirty_two,
       (std::uint64_t{1} << 1) | (std::uint64_t{1} << 63),
       3,
       {(std::uint64_t{1} << 1) | (std::uint64_t{1} << 25) | (std::uint64_t{1} << 49) | (std::uint64_t{1} << 63), 0}},
      {"a line between the second and third of four",
       thirty_two,
       (std::uint64_t{1} << 1) | (std::uint64_t{1} << 3) | (std::uint64_t{1} << 31) | (std::uint64_t{1} << 35),
       0,
       {(std::uint64_t{1} << 1) | (std::uint64_t{1} << 3) | (std::uint64_t{1} << 27) | (std::uint64_t{1} << 31) |
            (std::uint64_t{1} << 35) | (std::uint64_t{1} << 59),
        2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_out(c.separators, c.sentence_ends, c.words_on_line), c.expected) << c.name << " (the rule)";
    EXPECT_EQ(found(c.separators, c.sentence_ends, c.words_on_line), c.expected) << c.name;
  }
}

// Separators as a window may have them, at most every other byte, and full
// stops among them: none, a few, or many; from every count of words on the
// line before.
TEST(LineFinder, AgreesWithTheRuleOnRandomWindows) {
  std::mt19937_64 random(12);
  for (int round = 0; round < 20000; ++round) {
    const std::uint64_t bits = round % 2 == 0 ? random() : random() | random();
    const std::uint64_t separators = bits & ~(bits << 1);
    const std::uint64_t odds = round % 4 == 0 ? 0 : round % 4 == 1 ? random() & random() & random() : random();
    const std::uint64_t sentence_ends = separators & odds;
    const int words_on_line = round % max_words_per_line;
    ASSERT_EQ(found(separators, sentence_ends, words_on_line), count_out(separators, sentence_ends, words_on_line))
        << std::hex << "separators 0x" << separators << ", sentence ends 0x" << sentence_ends << std::dec << ", "
        << words_on_line << " on the line";
  }
}

} // namespace
} // namespace riganda::bulk
