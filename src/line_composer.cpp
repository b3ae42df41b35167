#include "line_composer.hpp"

#include <cstring>

namespace riganda {

namespace {

void put(HeldOutput& held, std::span<const unsigned char> bytes) {
  std::memcpy(held.block.data() + held.used, bytes.data(), bytes.size());
  held.used += bytes.size();
}

// A piece is complete: a terminal sees it at once, in one write of its own;
// elsewhere it waits in the block until the block is full.
void end_piece(HeldOutput& held) {
  if (held.output.interactive || held.used >= held.block.size()) {
    flush_output(held);
  }
}

bool ends_with_full_stop(Word word) { return !word.empty() && word.back() == full_stop; }

} // namespace

LineComposer make_line_composer(platform::Output output, std::span<unsigned char> storage) {
  return LineComposer{.held = make_held_output(output, storage)};
}

void add_word(LineComposer& composer, const WordStore& store) {
  const Word word = word_of(store);
  put(composer.held, word);
  if (store.continues) {
    end_piece(composer.held); // the rest of the same word follows
    return;
  }
  end_word(composer, ends_with_full_stop(word));
}

void end_word(LineComposer& composer, bool ends_with_full_stop) {
  HeldOutput& held = composer.held;
  put(held, std::span(&word_separator, 1));
  end_piece(held);
  ++composer.words_on_line;
  if (ends_with_full_stop || composer.words_on_line == max_words_per_line) {
    composer.words_on_line = 0;
    put(held, line_end);
    end_piece(held);
    if (ends_with_full_stop) {
      put(held, line_end); // the blank line
      end_piece(held);
    }
  }
}

} // namespace riganda
