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

namespace riganda {

inline constexpr int max_words_per_line = 12;
inline constexpr unsigned char full_stop = 0x2E;
inline constexpr unsigned char word_separator = 0x20;
// CR LF on every system, so the output is the same bytes everywhere.
inline constexpr std::array<unsigned char, 2> line_end{0x0D, 0x0A};
// Output to a file or a pipe leaves in blocks of 256 KiB: a quarter of the
// pipe the platform asks for, so the reader at the other end has some to
// take while the next block is composed, with few system calls.
inline constexpr std::size_t output_block_size = std::size_t{256} * 1024;
// The most bytes one word can add: its piece, a separator, two line ends.
inline constexpr std::size_t most_bytes_per_word = piece_capacity + 1 + 2 * line_end.size();

struct LineComposer {
  platform::Output output;
  // Words gather here and leave in blocks (or piece by piece on a
  // terminal). There is room past the block for one more word.
  platform::Block<unsigned char> buffer;
  unsigned char* out;       // where the next byte goes
  unsigned char* block_end; // once `out` reaches it, what is gathered is written
  int words_on_line = 0;
  // Only for the exit status: a failed write changes nothing else.
  bool any_write_failed = false;
};

// On a terminal the block ends where it starts, so that every word piece is
// written as soon as it is composed.
LineComposer make_line_composer(platform::Output output, std::size_t block_size = output_block_size);

// Hands everything gathered so far to the output.
void flush_output(LineComposer& composer);

namespace detail {

void add_word_general(LineComposer& composer, const WordStore& store);

// The layout rule, for both paths: a line ends after its twelfth word, or
// after a word whose text ends with a full stop, which also earns a blank
// line (end_line() writes both).
constexpr bool ends_with_full_stop(Word word) { return !word.empty() && word.back() == full_stop; }
constexpr bool ends_line(int words_on_line, bool ends_sentence) {
  return ends_sentence || words_on_line == max_words_per_line;
}

// Closes the line after the word piece just composed, with a blank line
// after a full stop, and starts the count again.
void end_line(LineComposer& composer, bool ends_sentence);

} // namespace detail

// Writes the word in the store, its separator and the line ends it earns.
inline void add_word(LineComposer& composer, const WordStore& store) {
  const std::size_t length = store.length;
  // One unsigned comparison sends both empty text (nothing to test for a
  // full stop) and long words to the general path.
  if (length - 1 >= short_word_size) {
    detail::add_word_general(composer, store);
    return;
  }
  // Everything is read before the first byte is written: a byte store may
  // alias anything, and reading afterwards would mean reading again.
  const bool ends_sentence = detail::ends_with_full_stop(word_of(store));
  const int words = composer.words_on_line + 1;
  unsigned char* out = composer.out;
  unsigned char* const block_end = composer.block_end;
  // A short word moves with one fixed 16-byte copy; the store and the
  // buffer both have room for the bytes past the word, and the separator
  // and what follows overwrite them.
  std::memcpy(out, store.bytes.data(), short_word_size);
  out[length] = word_separator;
  out += length + 1;
  composer.out = out;
  composer.words_on_line = words;
  if (detail::ends_line(words, ends_sentence)) {
    detail::end_line(composer, ends_sentence);
  }
  if (composer.out >= block_end) {
    flush_output(composer);
  }
}

} // namespace riganda
