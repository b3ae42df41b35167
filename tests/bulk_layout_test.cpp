// The steps of the bulk layout, each where it makes its masks: a few
// windows worked out by hand, mask by mask, and the line finder against the
// rule counted out word by word. (The whole layout is held to the plain
// model by the reflow tests and the fuzzer; these catch a wrong mask where
// it is made.)
#include "bulk_layout.hpp"
#include "plain_bits.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace riganda::bulk {
namespace {

using namespace std::string_literals;
using testing::Bytes;

// Traits without any instruction of a particular processor: the scalar
// classifier, and PDEP one pick at a time.
struct Plain {
  static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return kernel_named("scalar")->classify(bytes, windows, out);
  }
  using Lane = std::uint64_t;
  static int popcount(std::uint64_t bits) { return std::popcount(bits); }
  static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) { return plain_deposit(picks, bits); }
};

// A mask from its picture, byte 0 first: '1' for a set bit, '.' for a clear
// one; the bytes past the picture are as `rest` says. A picture may begin
// with '|', the edge of the window, so that it lines up under a comment
// that shows the bytes.
std::uint64_t mask(std::string_view picture, char rest = '.') {
  if (picture.starts_with('|')) {
    picture.remove_prefix(1);
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < window_size; ++i) {
    if ((i < picture.size() ? picture[i] : rest) == '1') {
      bits |= std::uint64_t{1} << i;
    }
  }
  return bits;
}

// Windows of 64 bytes: each text, then the filler up to the window's end.
Bytes windows_of(std::initializer_list<std::pair<Bytes, char>> texts) {
  Bytes bytes;
  for (const auto& [text, filler] : texts) {
    bytes += text + Bytes(window_size - text.size(), filler);
  }
  return bytes;
}

// The windows classified and their words found, as the layout's first
// chunk; returns what step 2 said of their texts.
Texts found_words(Chunk& chunk, Bytes& windows) {
  return find_words<Plain>(chunk, reinterpret_cast<unsigned char*>(windows.data()), windows.size() / window_size);
}

// The example of docs/architecture.md, with blanks after it to the end of
// the window: every mask, step by step, and what the copy writes.
TEST(WindowSteps, TheWorkedExample) {
  Bytes window = windows_of({{"The dog.\n\n A cat\0xy sat."s, ' '}});
  Chunk chunk;
  ASSERT_EQ(found_words(chunk, window), Texts::cut);
  ASSERT_EQ(find_lines<Plain>(chunk, 1, 0), 0);
  find_runs(chunk, 1);
  struct Expected {
    const char* picture; // bytes 0 to 24; the rest as the next says
    char rest;
    std::uint64_t found;
    const char* name;
  };
  const Expected masks[] = {
      // The dog.__ A cat0xy sat._   (_: a line end or a blank; 0: a zero byte)
      {"|...1....111.1......1....1", '1', chunk.delimiters[1], "delimiters"},
      {"|.......1...............1.", '.', chunk.full_stops[1], "full stops"},
      {"|................1........", '.', chunk.zeros[1], "zeros"},
      {"|................111......", '.', chunk.dropped[1], "dropped"},
      {"|.......1...............1.", '.', chunk.stop_marks[1], "stop marks"},
      {"|...1....1...1......1....1", '.', chunk.separators[1], "separators"},
      {"|........1...............1", '.', chunk.sentence_ends[1], "sentence ends"},
      {"|111111111..11111...111111", '.', chunk.kept[1], "kept"},
      {"|........1...............1", '.', chunk.breaks[1], "breaks"},
      {"|1..........1.......1.....", '.', chunk.run_starts[1], "run starts"},
      {"|........1......1........1", '.', chunk.run_ends[1], "run ends"},
  };
  for (const Expected& expected : masks) {
    EXPECT_EQ(expected.found, mask(expected.picture, expected.rest)) << expected.name;
  }
  // The copy reads 64 bytes from the start of each run: room behind the
  // window, as the reader's block has, and behind the output.
  window.resize(2 * window_size, ' ');
  Bytes out(200, '#');
  auto* const out_start = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* const end =
      copy_window<Plain>(out_start, reinterpret_cast<unsigned char*>(window.data()), chunk, 1);
  EXPECT_EQ(testing::escaped(out.substr(0, static_cast<std::size_t>(end - out_start))),
            testing::escaped("The dog. \r\n\r\nA cat sat. \r\n\r\n"));
}

// A window's byte follows the byte before it; the first byte follows the
// last of the window before, and the last byte is followed by nothing here.
TEST(WindowSteps, FollowsCarriesInTheLastBitOfTheWindowBefore) {
  constexpr std::uint64_t first = 1;
  constexpr std::uint64_t last = std::uint64_t{1} << 63;
  constexpr std::uint64_t all = ~std::uint64_t{0};
  struct Case {
    std::uint64_t mask;
    std::uint64_t before;
    std::uint64_t followers;
  };
  const Case cases[] = {
      {0, 0, 0},
      {first, 0, first << 1},
      {0, last, first},
      {last, 0, 0},
      {first | last, last, first | first << 1},
      {0, all & ~last, 0},
      {all, all & ~last, all & ~first},
      {all, all, all},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(follows(c.mask, c.before), c.followers) << std::hex << c.mask << " after " << c.before;
  }
}

// The second window of two, which begins where the first ends: inside a
// word, after a zero byte, after a full stop, and after a full stop and a
// zero byte.
TEST(WindowSteps, AWindowFindsWhatItsFirstByteFollows) {
  struct Case {
    const char* name;
    Bytes end_of_first; // the last bytes of the first window
    Bytes second;       // the start of the second, blanks after it
    Texts texts;
    const char* dropped;
    const char* separators;
    const char* sentence_ends;
    const char* kept;
  };
  const Case cases[] = {
      {"inside a word", "word", "ing. next", Texts::whole, "", "....1....1", "....1", "1111111111"},
      {"after a zero byte", "ab\0c"s, "d. next", Texts::cut, "11", "..1....1", "", "..111111"},
      {"after a full stop", "end.", " next", Texts::whole, "", "1....1", "1", "111111"},
      {"after a full stop and a zero byte", "ab.\0"s, "xy next", Texts::cut, "11", "..1....1", "..1", "..111111"},
  };
  for (const Case& c : cases) {
    Bytes windows =
        windows_of({{Bytes(window_size - c.end_of_first.size(), ' ') + c.end_of_first, ' '}, {c.second, ' '}});
    Chunk chunk;
    EXPECT_EQ(found_words(chunk, windows), c.texts) << c.name;
    if (c.texts == Texts::cut) {
      EXPECT_EQ(chunk.dropped[2], mask(c.dropped)) << c.name;
    }
    EXPECT_EQ(chunk.separators[2], mask(c.separators)) << c.name;
    EXPECT_EQ(chunk.sentence_ends[2], mask(c.sentence_ends)) << c.name;
    EXPECT_EQ(chunk.kept[2], mask(c.kept)) << c.name;
  }
}

// Step 2 alone, over a window whose texts end at zero bytes in every way.
TEST(WindowSteps, DropAfterZeros) {
  Bytes window = windows_of({{"a\0b c.\0d \0e f\0\0. g.h\0."s, ' '}});
  Chunk chunk;
  ASSERT_TRUE(Plain::classify(reinterpret_cast<unsigned char*>(window.data()), 1, chunk.classes()));
  drop_after_zeros(chunk, 1);
  const std::pair<const char*, std::uint64_t> masks[] = {
      // a0b c.0d 0e f00. g.h0.   (0: a zero byte)
      {"|.11...11.11..111....11", chunk.dropped[1]},
      {"|.....111..........1...", chunk.stop_marks[1]},
  };
  for (const auto& [picture, found] : masks) {
    EXPECT_EQ(found, mask(picture)) << picture;
  }
}

// Step 7: the last point of the last window where the word-by-word path can
// take over, after the window before it (one of blanks, or the given one).
TEST(WindowSteps, HandoverPoint) {
  struct Case {
    const char* name;
    Bytes before; // the end of the window before
    Bytes last;   // the last window's bytes that hold input
    int expected;
  };
  const Case cases[] = {
      {"before the last byte of an open text", "", "abc def", 6},
      {"just after a delimiter", "", "abc ", 4},
      {"a window that ends with a delimiter", "", Bytes(63, 'a') + " ", 64},
      {"a text that runs on from the window before", "abc", "de fg", 4},
      {"a text that ended at a zero byte", "", "ab\0cd"s, 1},
      {"a word begun before, whose text ended there", "ab\0c"s, Bytes(64, 'x'), -1},
      {"a word begun before, whose text ended there, to the end of the input", "ab\0c"s, "xy", -1},
      {"after the end of a word whose text ended before the window", "ab\0c"s, "x yz", 3},
  };
  for (const Case& c : cases) {
    Bytes first = windows_of({{Bytes(window_size - c.before.size(), ' ') + c.before, ' '}});
    Bytes last = windows_of({{c.last, 'z'}});
    Chunk chunk;
    chunk.follow(1, found_words(chunk, first));
    const Texts texts = found_words(chunk, last);
    EXPECT_EQ(handover_point(chunk, static_cast<unsigned>(c.last.size()), texts), c.expected) << c.name;
  }
}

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
