// LineComposer: lays words out into lines on the output.
//
// Every word is followed by one space; a line holds at most twelve words;
// a word whose text ends with a full stop ends its line and is followed by
// one blank line. Line ends are CR LF whatever the output is.
//
// Like the reader, this is the plain definition of the layout; the bulk
// layout writes into the same held output and keeps the same count.
#pragma once

#include "held_output.hpp"
#include "platform.hpp"
#include "word_reader.hpp"

#include <cstddef>
#include <span>

namespace riganda {

inline constexpr int max_words_per_line = 12;
static_assert(piece_capacity + 1 + 2 * line_end.size() <= write_room, "the output block's room must take a word");

struct LineComposer {
  // Where the words gather, and leave from.
  HeldOutput held;
  int words_on_line = 0;
};

// A composer that gathers its output in `storage`: a block of
// storage.size() - write_room bytes, and the room behind it.
LineComposer make_line_composer(platform::Output output, std::span<unsigned char> storage);

// Writes the word in the store, then, unless more of the same word follows,
// its separator and the line ends it earns.
void add_word(LineComposer& composer, const WordStore& store);

// The layout rule, shared by both paths: what follows a word's text.
void end_word(LineComposer& composer, bool ends_with_full_stop);

} // namespace riganda
