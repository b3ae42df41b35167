#include "word_reader.hpp"

#include "reflow_model.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace riganda {
namespace {

using namespace std::string_literals;
using testing::Bytes;
using testing::InputFile;
using testing::Piece;
using testing::whole_words;

// Asks for words until the reader says there are none or the end is met,
// as the reflow loop does.
std::vector<Piece> read_pieces(WordReader& reader) {
  std::vector<Piece> pieces;
  WordStore store;
  while (!at_end(reader) && next_word(reader, store)) {
    EXPECT_EQ(store.bytes[store.length], 0) << "a word's text ends at a zero byte";
    const Word word = word_of(store);
    pieces.push_back({Bytes(word.begin(), word.end()), store.continues});
  }
  return pieces;
}

std::vector<Piece> read_pieces(const Bytes& input, std::size_t block_size) {
  const InputFile file(input);
  testing::Stored<WordReader> stored = testing::stored_reader(file.input(), block_size);
  WordReader& reader = stored.component;
  std::vector<Piece> pieces = read_pieces(reader);
  EXPECT_TRUE(at_end(reader));
  EXPECT_FALSE(reader.any_read_failed);
  return pieces;
}

// Blocks from one byte (every byte a block boundary) to the real size, so
// that words straddle block boundaries at every offset.
class WordReaderTest : public ::testing::TestWithParam<std::size_t> {
protected:
  std::vector<Piece> read(const Bytes& input) const { return read_pieces(input, GetParam()); }
};

struct WordCase {
  const char* name;
  Bytes input;
  std::vector<Piece> expected;
};

// Prose of a few lines, with every kind of delimiter and punctuation at
// the ends of words.
Bytes prose_input() {
  return "The quick brown fox jumps over the lazy dog. Pack my box\r\n"
         "with five dozen liquor jugs!\n\n\tHow vexingly quick daft zebras jump;\r\n"
         "  sphinx of black quartz, judge my vow.  \f\vEnd"s;
}

std::vector<Piece> prose_words() {
  return whole_words({"The",   "quick", "brown",    "fox",   "jumps", "over",   "the",   "lazy",
                      "dog.",  "Pack",  "my",       "box",   "with",  "five",   "dozen", "liquor",
                      "jugs!", "How",   "vexingly", "quick", "daft",  "zebras", "jump;", "sphinx",
                      "of",    "black", "quartz,",  "judge", "my",    "vow.",   "End"});
}

// Every byte value between two letters: a delimiter splits the pair, a
// zero byte cuts the text after the first letter, any other byte joins
// them into one word.
WordCase every_byte_value() {
  WordCase every{"every_byte_value", {}, {}};
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    every.input += Bytes{'a', byte, 'b', ' '};
    const bool splits = testing::model_is_delimiter(byte);
    const std::vector<Piece> words = splits       ? whole_words({"a", "b"})
                                     : value == 0 ? whole_words({"a"})
                                                  : whole_words({Bytes{'a', byte, 'b'}});
    every.expected.insert(every.expected.end(), words.begin(), words.end());
  }
  return every;
}

const std::vector<WordCase>& word_cases() {
  static const std::vector<WordCase> cases{
      every_byte_value(),
      {"empty", "", {}},
      {"only_delimiters", "\t\n\v\f\r \r\n  ", {}},
      {"one_word", "alpha", whole_words({"alpha"})},
      {"trailing_line_end", "alpha beta\r\n", whole_words({"alpha", "beta"})},
      {"every_delimiter_separates_once", "  one\ttwo\r\n\r\nthree\vfour\ffive\rsix\n\nseven ",
       whole_words({"one", "two", "three", "four", "five", "six", "seven"})},
      {"control_and_high_bytes_are_word_bytes", "\x01\x08\x0e\x1f\x1a\x7f\x80\xff x\x1ay\xe9",
       whole_words({"\x01\x08\x0e\x1f\x1a\x7f\x80\xff", "x\x1ay\xe9"})},
      {"text_ends_at_zero_byte", "a\0b c"s, whole_words({"a", "c"})},
      {"lone_zero_byte_is_an_empty_word", " \0 "s, whole_words({""})},
      {"leading_zero_byte_empties_the_text", "\0abc x"s, whole_words({"", "x"})},
      {"zero_byte_at_the_end", "ab\0"s, whole_words({"ab"})},
      {"zero_byte_inside_a_window", "aa bb cc \0 dd ee ff gg hh ii jj kk ll mm nn oo pp qq rr ss tt uu"s,
       whole_words({"aa", "bb", "cc", "",   "dd", "ee", "ff", "gg", "hh", "ii", "jj",
                    "kk", "ll", "mm", "nn", "oo", "pp", "qq", "rr", "ss", "tt", "uu"})},
      {"prose", prose_input(), prose_words()},
      {"words_around_a_lane_and_a_window",
       "x " + Bytes(40, 'w') + " y " + Bytes(63, 'v') + " " + Bytes(64, 'u') + " " + Bytes(65, 't') + " z",
       whole_words({"x", Bytes(40, 'w'), "y", Bytes(63, 'v'), Bytes(64, 'u'), Bytes(65, 't'), "z"})},
      {"exactly_a_full_store", Bytes(255, 'a') + "\n", whole_words({Bytes(255, 'a')})},
  };
  return cases;
}

TEST_P(WordReaderTest, CutsInputIntoWords) {
  for (const WordCase& c : word_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.input), c.expected);
  }
}

// A word longer than the store: full pieces flagged as continuing, then the
// rest; a zero byte ends the text wherever it stands, and the bytes after
// it are taken from the input but delivered nowhere.
TEST_P(WordReaderTest, LongWordsComeInPieces) {
  const Bytes a255(255, 'a');
  EXPECT_EQ(read(Bytes(256, 'a')), (std::vector<Piece>{{a255, true}, {"a", false}}));
  EXPECT_EQ(read(Bytes(511, 'a') + " next"),
            (std::vector<Piece>{{a255, true}, {a255, true}, {"a", false}, {"next", false}}));
  EXPECT_EQ(read(a255 + "\0bbb after"s), (std::vector<Piece>{{a255, false}, {"after", false}}));
  EXPECT_EQ(read(Bytes(100, 'a') + "\0"s + Bytes(300, 'b') + " after"),
            (std::vector<Piece>{{Bytes(100, 'a'), false}, {"after", false}}));
  EXPECT_EQ(read(a255 + "bb\0"s + Bytes(600, 'c')), (std::vector<Piece>{{a255, true}, {"bb", false}}));
  EXPECT_EQ(read(a255 + a255 + "\0"s + Bytes(10, 'c') + "."), (std::vector<Piece>{{a255, true}, {a255, false}}));
}

TEST_P(WordReaderTest, VeryLongWordPassesThroughWhole) {
  // 70,000 bytes: 274 full pieces and 130 bytes more.
  const std::vector<Piece> pieces = read(Bytes(70'000, 'r') + " end.");
  ASSERT_EQ(pieces.size(), 276U);
  for (std::size_t i = 0; i < 274; ++i) {
    ASSERT_EQ(pieces[i], (Piece{Bytes(255, 'r'), true})) << i;
  }
  EXPECT_EQ(pieces[274], (Piece{Bytes(130, 'r'), false}));
  EXPECT_EQ(pieces[275], (Piece{"end.", false}));
}

// The pieces the rules give, worked out as plainly as possible: the words
// between the delimiter bytes, each word's text up to its first zero byte,
// and a text longer than 255 bytes in parts of 255, each but the last
// flagged as continuing.
std::vector<Piece> model_pieces(const Bytes& input) {
  std::vector<Piece> pieces;
  for (const std::string& word : testing::model_words(testing::Script{{input}})) {
    const std::string_view text = testing::model_text(word);
    for (std::size_t from = 0;; from += 255) {
      const bool continues = text.size() - from > 255;
      pieces.push_back({Bytes(text.substr(from, 255)), continues});
      if (!continues) {
        break;
      }
    }
  }
  return pieces;
}

// Any mix of word bytes, delimiters and zero bytes, at every block size,
// gives the pieces of the plain model.
TEST_P(WordReaderTest, AnyMixGivesThePiecesOfThePlainModel) {
  std::mt19937 random(20261216);
  const Bytes alphabet = "ab.\0 \t\n\r\v\f\x1a\xff"s;
  for (int round = 0; round < 40; ++round) {
    std::uniform_int_distribution<std::size_t> length(0, 1500);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> weight(0, 9);
    Bytes input(length(random), 'x');
    for (char& byte : input) {
      byte = weight(random) < 6 ? static_cast<char>('c' + weight(random)) : alphabet[pick(random)];
    }
    ASSERT_EQ(read(input), model_pieces(input)) << testing::escaped(input);
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, WordReaderTest,
                         ::testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                           std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{100},
                                           std::size_t{4096}, read_block_size),
                         [](const ::testing::TestParamInfo<std::size_t>& block) {
                           return "block" + std::to_string(block.param);
                         });

// The end-of-input state after each request, as a caller that ignores it
// would see it.
TEST(WordReaderEnd, IsMetByTheReadThatFindsTheEnd) {
  struct Step {
    bool found;
    bool at_end_after;
  };
  struct EndCase {
    const char* name;
    Bytes input;
    std::vector<Step> steps;
  };
  const std::vector<EndCase> cases{
      {"empty", "", {{false, true}}},
      {"delimiters_only", " \r\n", {{false, true}}},
      {"word_up_to_the_last_byte", "ab", {{true, true}}},
      {"word_then_delimiter", "ab ", {{true, false}, {false, true}}},
      {"two_words", "ab cd", {{true, false}, {true, true}}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const InputFile file(c.input);
    testing::Stored<WordReader> stored = testing::stored_reader(file.input(), read_block_size);
    WordReader& reader = stored.component;
    EXPECT_FALSE(at_end(reader));
    WordStore store;
    for (const Step& step : c.steps) {
      EXPECT_EQ(next_word(reader, store), step.found);
      EXPECT_EQ(at_end(reader), step.at_end_after);
    }
  }
}

TEST(WordReaderEnd, RequestThatFindsNoWordLeavesTheStoreAlone) {
  const InputFile file("word \r\n");
  testing::Stored<WordReader> stored = testing::stored_reader(file.input(), read_block_size);
  WordReader& reader = stored.component;
  WordStore store;
  ASSERT_TRUE(next_word(reader, store));
  const WordStore before = store;
  EXPECT_FALSE(next_word(reader, store));
  EXPECT_EQ(store.bytes, before.bytes);
  EXPECT_EQ(store.length, before.length);
}

#ifndef _WIN32

// A read that fails ends the request as the end would, but is no end: the
// state stays "not at end" and the failure is only counted.
TEST(WordReaderFailure, FailedReadIsNoEnd) {
  testing::TempDir dir;
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  testing::Stored<WordReader> stored = testing::stored_reader(platform::Input{folder}, read_block_size);
  WordReader& reader = stored.component;
  WordStore store;
  EXPECT_FALSE(next_word(reader, store)); // read() of a folder fails with EISDIR
  EXPECT_FALSE(at_end(reader));
  EXPECT_TRUE(reader.any_read_failed);
  EXPECT_FALSE(next_word(reader, store)); // and the next request tries again
  ::close(folder);
}

// A pipe delivers what the writer has written so far; words that straddle
// two writes come out whole, and the writer closing its end is the end.
TEST(WordReaderPipe, WordsStraddlingWritesComeOutWhole) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::thread writer([write_end = ends[1]] {
    for (const char* part : {"alp", "ha be", "ta\r", "\ngam", "ma."}) {
      EXPECT_GT(::write(write_end, part, std::strlen(part)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(write_end);
  });
  testing::Stored<WordReader> stored = testing::stored_reader(platform::Input{ends[0]}, read_block_size);
  const std::vector<Piece> pieces = read_pieces(stored.component);
  writer.join();
  ::close(ends[0]);
  EXPECT_EQ(pieces, whole_words({"alpha", "beta", "gamma."}));
  EXPECT_TRUE(at_end(stored.component));
}

// The pause step, with a held output and no composer. The reader reads a
// pipe whose writer is quiet, and holds output for another pipe; before its
// read waits, it hands on what is held there, and the word after the pause
// still comes whole. The writer waits up to a second (ten times the longest
// quiet wait) to see it, then writes that word.
struct PauseCase {
  const char* name;
  Bytes held;        // what the held output holds when the reader reads
  Bytes handed_on;   // what the reader downstream sees during the pause
  Bytes kept{};      // what stays held for the bytes that follow
  bool gone = false; // the reader downstream has gone
};

TEST(WordReaderPause, HandsTheHeldOutputOnBeforeAReadWaits) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<PauseCase> cases{
      {"whole words", "one two ", "one two "},
      {"words and their line ends", "one. \r\n\r\n", "one. \r\n\r\n"},
      // What the pause cuts of a word waits for the rest of the word.
      {"a word cut by the pause", "one two th", "one two ", "th"},
      {"a word cut after a line end", "one. \r\n\r\nth", "one. \r\n\r\n", "th"},
      {"only a cut word", "th", "", "th"},
      // A word longer than the word store leaves in whole pieces of it.
      {"a word longer than a piece", "one " + Bytes(300, 'x'), "one " + Bytes(255, 'x'), Bytes(45, 'x')},
      // The hand-on finds the output gone: the reader then reads nothing,
      // and the word written after the pause stays in the pipe.
      {"the reader downstream gone", "one two ", "", "", true},
  };
  for (const PauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    if (c.gone) {
      ::close(out[0]);
      out[0] = -1; // a poll passes over it
    }
    testing::Stored<HeldOutput> held = testing::stored_held_output(platform::Output{out[1], false}, output_block_size);
    std::memcpy(held.component.block.data(), c.held.data(), c.held.size());
    held.component.used = c.held.size();
    testing::Stored<WordReader> reader =
        testing::stored_reader(platform::Input{.handle = in[0], .may_pause = true}, read_block_size, &held.component);
    Bytes seen;
    std::thread writer([&] {
      pollfd downstream{.fd = out[0], .events = POLLIN, .revents = 0};
      char chunk[4096];
      for (int wait_ms = 1000; ::poll(&downstream, 1, wait_ms) > 0; wait_ms = 0) {
        const ssize_t got = ::read(out[0], chunk, sizeof chunk);
        if (got <= 0) {
          break;
        }
        seen.append(chunk, static_cast<std::size_t>(got));
      }
      EXPECT_EQ(::write(in[1], "three ", 6), 6);
    });
    WordStore store;
    const bool found = next_word(reader.component, store);
    writer.join();
    EXPECT_EQ(testing::escaped(seen), testing::escaped(c.handed_on));
    const std::span<const unsigned char> still_held = held.component.block.first(held.component.used);
    const Bytes kept(still_held.begin(), still_held.end());
    EXPECT_EQ(testing::escaped(kept), testing::escaped(c.kept));
    EXPECT_EQ(found, !c.gone);
    if (found) {
      EXPECT_EQ(Bytes(word_of(store).begin(), word_of(store).end()), "three");
    }
    EXPECT_EQ(held.component.output_gone, c.gone);
    EXPECT_FALSE(reader.component.any_read_failed);
    EXPECT_FALSE(at_end(reader.component));
    char unread[16];
    ::close(in[1]);
    const ssize_t left = ::read(in[0], unread, sizeof unread);
    EXPECT_EQ(Bytes(unread, static_cast<std::size_t>(std::max<ssize_t>(left, 0))), c.gone ? "three " : "");
    ::close(in[0]);
    ::close(out[1]);
    if (!c.gone) {
      ::close(out[0]);
    }
  }
}

#endif

} // namespace
} // namespace riganda
