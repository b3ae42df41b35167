#include "line_composer.hpp"

namespace riganda {

namespace {

// Room past the block: one more word at its largest, and the fixed-size
// copy of a short word, which may write past the word's own bytes.
inline constexpr std::size_t room_past_block = most_bytes_per_word + short_word_size;

void put(LineComposer& composer, const unsigned char* bytes, std::size_t size) {
  std::memcpy(composer.out, bytes, size);
  composer.out += size;
}

// A piece is complete: a terminal sees it at once, in one write; elsewhere
// it waits until a block is full.
void end_piece(LineComposer& composer) {
  if (composer.out >= composer.block_end) {
    flush_output(composer);
  }
}

} // namespace

LineComposer make_line_composer(platform::Output output, std::size_t block_size) {
  LineComposer composer{.output = output,
                        .buffer = platform::allocate_block<unsigned char>(block_size + room_past_block),
                        .out = nullptr,
                        .block_end = nullptr};
  composer.out = composer.buffer.get();
  composer.block_end = composer.out + (output.interactive ? 0 : block_size);
  return composer;
}

void flush_output(LineComposer& composer) {
  unsigned char* const start = composer.buffer.get();
  // A failed write loses this block and nothing else: later words are still
  // written, and only the exit status remembers. Nothing gathered makes no
  // system call.
  if (!platform::write_all(composer.output, start, static_cast<std::size_t>(composer.out - start))) {
    composer.any_write_failed = true;
  }
  composer.out = start;
}

namespace detail {

void add_word_general(LineComposer& composer, const WordStore& store) {
  const Word word = word_of(store);
  put(composer, word.data(), word.size());
  if (store.continues) {
    end_piece(composer); // the rest of the same word follows: no separator, no count
    return;
  }
  put(composer, &word_separator, 1);
  const bool ends_sentence = ends_with_full_stop(word);
  ++composer.words_on_line;
  if (ends_line(composer.words_on_line, ends_sentence)) {
    end_line(composer, ends_sentence);
  }
  end_piece(composer);
}

void end_line(LineComposer& composer, bool ends_sentence) {
  composer.words_on_line = 0;
  if (composer.output.interactive) {
    // On a terminal each piece goes out on its own: the word piece first,
    // then each line end (the last one when the caller ends the word).
    flush_output(composer);
    put(composer, line_end.data(), line_end.size());
    if (ends_sentence) {
      flush_output(composer);
      put(composer, line_end.data(), line_end.size());
    }
    return;
  }
  // Elsewhere both line ends go in one 4-byte store, of which only what is
  // due is kept; the room past the block takes them even when it is full.
  static constexpr std::array<unsigned char, 4> two_line_ends{line_end[0], line_end[1], line_end[0], line_end[1]};
  std::memcpy(composer.out, two_line_ends.data(), two_line_ends.size());
  composer.out += ends_sentence ? two_line_ends.size() : line_end.size();
}

} // namespace detail

} // namespace riganda
