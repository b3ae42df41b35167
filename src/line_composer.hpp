// LineComposer: lays words out into lines on the output.
//
// Every word is followed by one space; a line holds at most twelve words;
// a word whose text ends with a full stop ends its line and is followed by
// one blank line. Line ends are CR LF whatever the output is.
#pragma once

#include "platform.hpp"
#include "word_reader.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

namespace riganda {

inline constexpr int max_words_per_line = 12;
inline constexpr unsigned char full_stop = 0x2E;
inline constexpr unsigned char word_separator = 0x20;
// CR LF on every system, so the output is the same bytes everywhere.
inline constexpr std::array<unsigned char, 2> line_end{0x0D, 0x0A};
// Output to a file or a pipe leaves in blocks of 64 KiB: one write per
// pipe-full.
inline constexpr std::size_t output_block_size = std::size_t{64} * 1024;
// The most bytes one word can add: its piece, a separator, two line ends.
inline constexpr std::size_t most_bytes_per_word = piece_capacity + 1 + 2 * line_end.size();

struct LineComposer {
  platform::Output output;
  // Words gather here and leave in blocks (or piece by piece on a
  // terminal). There is room past the block for one more word.
  std::unique_ptr<unsigned char[]> buffer;
  unsigned char* out;       // where the next byte goes
  unsigned char* block_end; // once `out` reaches it, the block is written
  // Words shorter than this take the short path. Pieces of long runs are
  // never that short; on a terminal nothing is, since each piece there
  // needs a write of its own.
  std::size_t short_path_bound;
  int words_on_line = 0;
  // Only for the exit status: a failed write changes nothing else.
  bool any_write_failed = false;
};

LineComposer make_line_composer(platform::Output output, std::size_t block_size = output_block_size);

// Hands everything gathered so far to the output.
void flush_output(LineComposer& composer);

namespace detail {

void add_word_general(LineComposer& composer, const WordStore& store);

// The layout rule for one word: how many line ends follow it, and the count
// of words on the line after it. The line ends after the twelfth word or
// after a word whose text ends with a full stop; a full stop also earns a
// blank line. Twelve words that end with a full stop get two line ends,
// not three.
struct LineEnds {
  std::size_t count;
  int words_on_line;
};

constexpr LineEnds line_ends_after(int words_before, Word word) {
  const bool ends_sentence = !word.empty() && word.back() == full_stop;
  if (words_before + 1 < max_words_per_line && !ends_sentence) {
    return {0, words_before + 1};
  }
  return {ends_sentence ? std::size_t{2} : std::size_t{1}, 0};
}

} // namespace detail

// Writes the word in the store, its separator and the line ends it earns.
inline void add_word(LineComposer& composer, const WordStore& store) {
  // Everything is read before the first byte is written: a byte store may
  // alias anything, and reading afterwards would mean reading again.
  const std::size_t length = store.length;
  if (length >= composer.short_path_bound) {
    detail::add_word_general(composer, store);
    return;
  }
  unsigned char* out = composer.out;
  unsigned char* const block_end = composer.block_end;
  const detail::LineEnds ends = detail::line_ends_after(composer.words_on_line, word_of(store));
  // A short word moves with one fixed 16-byte copy, and the line ends with
  // one 4-byte store of which only what is due is kept: the store and the
  // buffer both have room for the bytes past the word.
  static constexpr std::array<unsigned char, 4> two_line_ends{0x0D, 0x0A, 0x0D, 0x0A};
  static_assert(two_line_ends[0] == line_end[0] && two_line_ends[1] == line_end[1]);
  std::memcpy(out, store.bytes.data(), short_word_size);
  out[length] = word_separator;
  out += length + 1;
  std::memcpy(out, two_line_ends.data(), two_line_ends.size());
  out += ends.count * line_end.size();
  composer.words_on_line = ends.words_on_line;
  composer.out = out;
  if (out >= block_end) {
    flush_output(composer);
  }
}

} // namespace riganda
