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
  if (composer.output.interactive || composer.out >= composer.block_end) {
    flush_output(composer);
  }
}

} // namespace

LineComposer make_line_composer(platform::Output output, std::size_t block_size) {
  LineComposer composer{.output = output,
                        .buffer = std::make_unique<unsigned char[]>(block_size + room_past_block),
                        .out = nullptr,
                        .block_end = nullptr,
                        .short_path_bound = output.interactive ? 0 : short_word_size + 1};
  composer.out = composer.buffer.get();
  composer.block_end = composer.out + block_size;
  return composer;
}

void flush_output(LineComposer& composer) {
  unsigned char* const start = composer.buffer.get();
  if (composer.out == start) {
    return;
  }
  // A failed write loses this block and nothing else: later words are still
  // written, and only the exit status remembers.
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
  end_piece(composer);
  const LineEnds ends = line_ends_after(composer.words_on_line, word);
  composer.words_on_line = ends.words_on_line;
  for (std::size_t i = 0; i < ends.count; ++i) {
    put(composer, line_end.data(), line_end.size());
    end_piece(composer);
  }
}

} // namespace detail

} // namespace riganda
