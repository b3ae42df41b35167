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

// Counts the word on its line and tells how many line ends follow it: none,
// one (the line is full or ends at a full stop) or two (a full stop also
// earns a blank line). Twelve words that end with a full stop get two, not
// three.
inline std::size_t line_ends_after(LineComposer& composer, Word word) {
  const bool ends_sentence = !word.empty() && word.back() == full_stop;
  ++composer.words_on_line;
  if (composer.words_on_line < max_words_per_line && !ends_sentence) {
    return 0;
  }
  composer.words_on_line = 0;
  return ends_sentence ? 2 : 1;
}

} // namespace detail

// Writes the word in the store, its separator and the line ends it earns.
inline void add_word(LineComposer& composer, const WordStore& store) {
  if (store.length >= composer.short_path_bound) {
    detail::add_word_general(composer, store);
    return;
  }
  // A short word moves with one fixed 16-byte copy, and the line ends with
  // one 4-byte store of which only what is due is kept: the store and the
  // buffer both have room for the bytes past the word.
  static constexpr std::array<unsigned char, 4> two_line_ends{0x0D, 0x0A, 0x0D, 0x0A};
  static_assert(two_line_ends[0] == line_end[0] && two_line_ends[1] == line_end[1]);
  unsigned char* out = composer.out;
  std::memcpy(out, store.bytes.data(), short_word_size);
  out[store.length] = word_separator;
  out += store.length + 1;
  std::memcpy(out, two_line_ends.data(), two_line_ends.size());
  out += detail::line_ends_after(composer, word_of(store)) * line_end.size();
  composer.out = out;
  if (out >= composer.block_end) {
    flush_output(composer);
  }
}

} // namespace riganda
