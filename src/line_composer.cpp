#include "line_composer.hpp"

namespace riganda {

namespace {

// Room past the block: one more word at its largest, and the fixed-size
// copy of a short word, which may write past the word's own bytes.
inline constexpr std::size_t room_past_block = most_bytes_per_word + short_word_size;

void put(LineComposer& composer, const unsigned char* bytes, std::size_t size) {
  std::memcpy(composer.buffer.get() + composer.used, bytes, size);
  composer.used += size;
}

// A piece is complete: a terminal sees it at once, in one write; elsewhere
// it waits until a block is full.
void end_piece(LineComposer& composer) {
  if (composer.output.interactive || composer.used >= composer.block_size) {
    flush_output(composer);
  }
}

} // namespace

LineComposer make_line_composer(platform::Output output, std::size_t block_size) {
  return LineComposer{.output = output,
                      .buffer = std::make_unique<unsigned char[]>(block_size + room_past_block),
                      .block_size = block_size};
}

void flush_output(LineComposer& composer) {
  if (composer.used == 0) {
    return;
  }
  // A failed write loses this block and nothing else: later words are still
  // written, and only the exit status remembers.
  if (!platform::write_all(composer.output, composer.buffer.get(), composer.used)) {
    composer.any_write_failed = true;
  }
  composer.used = 0;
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
  for (std::size_t ends = line_ends_after(composer, word); ends > 0; --ends) {
    put(composer, line_end.data(), line_end.size());
    end_piece(composer);
  }
}

} // namespace detail

} // namespace riganda
