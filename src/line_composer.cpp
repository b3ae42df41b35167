#include "line_composer.hpp"

#include <cassert>
#include <cstring>

namespace riganda {

namespace {

void put(LineComposer& composer, std::span<const unsigned char> bytes) {
  std::memcpy(composer.block.data() + composer.used, bytes.data(), bytes.size());
  composer.used += bytes.size();
}

// A piece is complete: a terminal sees it at once, in one write of its own;
// elsewhere it waits in the block until the block is full.
void end_piece(LineComposer& composer) {
  if (composer.output.interactive || composer.used >= composer.block.size()) {
    flush_output(composer);
  }
}

bool ends_with_full_stop(Word word) { return !word.empty() && word.back() == full_stop; }

} // namespace

LineComposer make_line_composer(platform::Output output, std::span<unsigned char> storage) {
  assert(storage.size() > write_room);
  return LineComposer{
      .output = output, .block = storage.first(storage.size() - write_room), .output_ready = output.interactive};
}

void add_word(LineComposer& composer, const WordStore& store) {
  const Word word = word_of(store);
  put(composer, word);
  if (store.continues) {
    end_piece(composer); // the rest of the same word follows
    return;
  }
  end_word(composer, ends_with_full_stop(word));
}

void end_word(LineComposer& composer, bool ends_with_full_stop) {
  put(composer, std::span(&word_separator, 1));
  end_piece(composer);
  ++composer.words_on_line;
  if (ends_with_full_stop || composer.words_on_line == max_words_per_line) {
    composer.words_on_line = 0;
    put(composer, line_end);
    end_piece(composer);
    if (ends_with_full_stop) {
      put(composer, line_end); // the blank line
      end_piece(composer);
    }
  }
}

void flush_output(LineComposer& composer) {
  // Nothing gathered makes no system call.
  if (composer.used == 0) {
    return;
  }
  if (!composer.output_ready) {
    platform::prepare_for_blocks(composer.output);
    composer.output_ready = true;
  }
  // A failed write loses this block and nothing else: later words are still
  // written, and only the exit status remembers. Once the output has gone,
  // what is gathered has nowhere to go.
  if (!composer.output_gone) {
    const platform::WriteResult result = platform::write_all(composer.output, composer.block.data(), composer.used);
    composer.any_write_failed = composer.any_write_failed || result != platform::WriteResult::written;
    composer.output_gone = result == platform::WriteResult::output_gone;
  }
  composer.used = 0;
}

} // namespace riganda
