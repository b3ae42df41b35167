/*
 * Feeds words one at a time to a line composer and compares the exact bytes that reach its output.
 * The layout tests turn each piece into a word store, add it, flush, and read the result back from
 * a file, at four block sizes that must all give the same bytes. The later tests, left out on
 * Windows, use a socket pair instead: one counts the separate writes made for a terminal, the
 * other closes the reading end so that writes fail. In all of them the composer carries its word
 * count and its held output from one call to the next, so the order of the words matters.
 */
#include "line_composer.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace riganda {
namespace {

using namespace std::string_literals;
using testing::Bytes;
using testing::Piece;
using testing::whole_words;

// The text must leave room in the store for one byte more, the zero written behind it. The longest
// pieces here are 255 bytes, so that zero lands at index 255.
WordStore store_of(const Piece& piece) {
  WordStore store;
  std::memcpy(store.bytes.data(), piece.text.data(), piece.text.size());
  store.bytes[piece.text.size()] = 0;
  store.length = piece.text.size();
  store.continues = piece.continues;
  return store;
}

// w1, w2, ... wN: words that do not end a line by themselves.
std::vector<Piece> numbered(int count, int first = 1) {
  // The numbers run from `first` for `count` words: numbered(13, 6) gives w6 to w18.
  std::vector<Piece> pieces;
  for (int i = first; i < first + count; ++i) {
    Bytes text = "w";
    text += std::to_string(i);
    pieces.push_back({text});
  }
  return pieces;
}

std::vector<Piece> operator+(std::vector<Piece> a, const std::vector<Piece>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The last flush is needed before the file is read: with a large block the words are still held in
// memory until then, and the contents would come back short.
Bytes compose(const std::vector<Piece>& pieces, std::size_t block_size) {
  const testing::OutputFile file;
  testing::Stored<LineComposer> stored = testing::stored_composer(file.output(), block_size);
  LineComposer& composer = stored.component;
  for (const Piece& piece : pieces) {
    add_word(composer, store_of(piece));
  }
  flush_output(composer.held);
  EXPECT_FALSE(composer.held.any_write_failed);
  return file.contents();
}

struct LayoutCase {
  const char* name;
  std::vector<Piece> words;
  Bytes expected;
};

// The space after w12 belongs here, since every word is followed by its separator even at the end
// of a line; the line end comes after it.
const Bytes twelve = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 ";

const std::vector<LayoutCase>& layout_cases() {
  // Built once and shared by the runs at every block size. Where a full stop falls on the twelfth
  // word, the line end for the full line and the one for the sentence are the same, so two line
  // ends follow and not three. Pieces of 255, 255 and 2 bytes after eleven words make the twelfth
  // word, with no space between them.
  static const std::vector<LayoutCase> cases{
      {"no_words", {}, ""},
      {"one_word_has_its_space_and_no_line_end", whole_words({"alpha"}), "alpha "},
      {"twelve_words_fill_a_line", numbered(12), twelve + "\r\n"},
      {"thirteenth_word_starts_a_new_line", numbered(13), twelve + "\r\nw13 "},
      {"twenty_four_words_make_two_lines", numbered(24),
       twelve + "\r\nw13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 \r\n"},
      {"full_stop_on_the_twelfth_word_gives_two_line_ends_not_three", numbered(11) + whole_words({"w12."}),
       "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12. \r\n\r\n"},
      {"full_stop_ends_the_line_and_adds_a_blank_line", whole_words({"A", "b.", "C"}), "A b. \r\n\r\nC "},
      {"after_a_full_stop_the_next_line_holds_twelve_again", numbered(4) + whole_words({"e."}) + numbered(13, 6),
       "w1 w2 w3 w4 e. \r\n\r\nw6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 \r\nw18 "},
      {"two_full_stops_in_a_row_never_meet_as_two_blank_lines", whole_words({"a.", "b."}), "a. \r\n\r\nb. \r\n\r\n"},
      {"full_stop_only_counts_in_last_place", whole_words({"3.14", "x.\"", "y.)", "e.g"}), "3.14 x.\" y.) e.g "},
      {"ellipsis_and_lone_full_stop_end_their_lines", whole_words({"...", "."}), "... \r\n\r\n. \r\n\r\n"},
      {"other_punctuation_ends_nothing", whole_words({"q?", "e!", "c:", "s;"}), "q? e! c: s; "},
      {"empty_word_writes_its_space_and_counts", whole_words({"", "", "", "", "", "", "", "", "", "", "", "", ""}),
       Bytes(12, ' ') + "\r\n "},
      {"bytes_pass_unchanged", whole_words({"\x1a\xe9\x01\x7f", "\xff."}), "\x1a\xe9\x01\x7f \xff. \r\n\r\n"},
      {"words_up_to_a_full_store", whole_words({Bytes(40, 'l'), Bytes(254, 'm') + "."}),
       Bytes(40, 'l') + " " + Bytes(254, 'm') + ". \r\n\r\n"},
      {"pieces_of_a_long_word_are_one_word",
       numbered(11) + std::vector<Piece>{{Bytes(255, 'p'), true}, {Bytes(255, 'p'), true}, {"q.", false}} +
           whole_words({"next"}),
       "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 " + Bytes(510, 'p') + "q. \r\n\r\nnext "},
      {"a word in pieces counts once towards the twelve",
       std::vector<Piece>{{Bytes(255, 'p'), true}, {"q", false}} + numbered(11, 2) + whole_words({"x"}),
       Bytes(255, 'p') + "q w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 \r\nx "},
  };
  return cases;
}

// Blocks of one byte write after every piece; 7 and 64 cut words apart;
// the real size gathers everything.
class LineComposerTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LineComposerTest, LaysWordsOut) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::escaped(compose(c.words, GetParam())), testing::escaped(c.expected));
  }
}

TEST_P(LineComposerTest, ManyLinesCrossManyBlocks) {
  // 1200 words, a full stop on every 100th: 12 sentences of 100 words, each
  // 8 full lines, a line of 4 ending at the full stop, and a blank line.
  std::vector<Piece> pieces;
  Bytes expected;
  for (int sentence = 0; sentence < 12; ++sentence) {
    for (int i = 1; i <= 100; ++i) {
      const Bytes text = i == 100 ? "end." : "word" + std::to_string(i);
      pieces.push_back({text});
      expected += text + " ";
      // Counting from 1 again in each sentence matches the composer, which starts a new line after
      // a full stop. Line ends fall after words 12 to 96; word 100 is the fourth on its line, so
      // the two kinds of line end do not meet.
      if (i % 12 == 0) {
        expected += "\r\n";
      }
    }
    expected += "\r\n\r\n";
  }
  EXPECT_EQ(compose(pieces, GetParam()), expected);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, LineComposerTest,
                         ::testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{64}, output_block_size));

#ifndef _WIN32

// On a terminal every piece goes out in one write of its own. A
// SOCK_SEQPACKET socket keeps the boundary of every write, so the test can
// see them one by one.
TEST(LineComposerTerminal, WritesEachPieceThroughAtOnce) {
  // The composer writes to ends[0] and the test reads from ends[1].
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  testing::Stored<LineComposer> stored = testing::stored_composer(platform::Output{ends[0], true}, output_block_size);
  LineComposer& composer = stored.component;
  // One call takes one message, which is one write. MSG_DONTWAIT makes an empty queue return an
  // error at once, shown as "(nothing)", where a blocking call would hang the test.
  const auto next_write = [&] {
    char message[512];
    const ssize_t got = ::recv(ends[1], message, sizeof message, MSG_DONTWAIT);
    return got < 0 ? Bytes("(nothing)") : Bytes(message, static_cast<std::size_t>(got));
  };
  add_word(composer, store_of({"one"}));
  EXPECT_EQ(next_write(), "one ");
  EXPECT_EQ(next_write(), "(nothing)");
  add_word(composer, store_of({"two."}));
  EXPECT_EQ(next_write(), "two. ");
  EXPECT_EQ(next_write(), "\r\n");
  EXPECT_EQ(next_write(), "\r\n");
  EXPECT_EQ(next_write(), "(nothing)");
  // The full stop of "two." has ended the line, so these twelve words fill a fresh one and the
  // line end is due only after w12.
  for (const Piece& piece : numbered(12)) {
    add_word(composer, store_of(piece));
  }
  for (int i = 1; i <= 12; ++i) {
    Bytes text = "w";
    text += std::to_string(i) + " ";
    EXPECT_EQ(next_write(), text);
  }
  EXPECT_EQ(next_write(), "\r\n");
  EXPECT_EQ(next_write(), "(nothing)");
  ::close(ends[0]);
  ::close(ends[1]);
}

// A failed write loses what it carried and nothing more: the count goes
// on, later words are still offered to the output, and the failure is
// remembered for the exit status.
TEST(LineComposerFailure, FailedWriteIsCountedAndTheReflowGoesOn) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  ::close(ends[1]); // every write now fails with EPIPE
  // Without this the first write to the closed socket could end the whole test process by its
  // signal, before the error is seen.
  std::signal(SIGPIPE, SIG_IGN);
  // With a block of one byte the writes are tried as the words come, so failures happen in the
  // middle of the line and not only at the last flush.
  testing::Stored<LineComposer> stored = testing::stored_composer(platform::Output{ends[0], false}, 1);
  LineComposer& composer = stored.component;
  for (const Piece& piece : numbered(13)) {
    add_word(composer, store_of(piece));
  }
  flush_output(composer.held);
  EXPECT_TRUE(composer.held.any_write_failed);
  // Twelve of the thirteen words fill a line and the count starts again, which leaves 1 for w13,
  // just as if the writes had succeeded.
  EXPECT_EQ(composer.words_on_line, 1);
  ::close(ends[0]);
}

#endif

} // namespace
} // namespace riganda
