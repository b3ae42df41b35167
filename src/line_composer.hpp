// LineComposer: lays words out into lines on the output.
//
// Every word is followed by one space; a line holds at most twelve words;
// a word whose text ends with a full stop ends its line and is followed by
// one blank line. Line ends are CR LF whatever the output is.
//
// Like the reader, this is the plain definition of the layout; the bulk
// layout writes into the same block and keeps the same count.
#pragma once

#include "platform.hpp"
#include "word_reader.hpp"

#include <cstddef>
#include <span>

namespace riganda {

inline constexpr int max_words_per_line = 12;
// Output to a file or a pipe leaves in blocks of 256 KiB: few system calls,
// and a quarter of the pipe the platform asks for, so that the reader at
// the other end has some to take while the next block is composed.
inline constexpr std::size_t output_block_size = std::size_t{256} * 1024;
// Room behind the block: whatever one step may add once the block is full.
// A word adds at most its piece, a separator and two line ends (checked
// here); a window of the bulk layout at most 64 bytes, four more for each of
// at most 32 words, and a copy of 64 bytes that may reach past what it
// keeps (checked in bulk_layout.hpp).
inline constexpr std::size_t write_room = 512;
static_assert(piece_capacity + 1 + 2 * line_end.size() <= write_room);

struct LineComposer {
  platform::Output output;
  // Words gather here and leave in blocks, or piece by piece on a terminal;
  // the storage holds write_room bytes more behind the block.
  std::span<unsigned char> block;
  std::size_t used = 0; // bytes gathered in the block
  int words_on_line = 0;
  // Whether the output has been readied for blocks: done before the first
  // block goes out, never for a terminal, which takes its pieces as they
  // come.
  bool output_ready = false;
  // Only for the exit status: a failed write changes nothing else...
  bool any_write_failed = false;
  // ...but one that can never succeed again: the output is a pipe whose
  // reader has gone. Nothing more is written, and the reader reads nothing
  // more (word_reader.cpp), so the reflow loop ends.
  bool output_gone = false;
};

// A composer that gathers its output in `storage`: a block of
// storage.size() - write_room bytes, and the room behind it.
LineComposer make_line_composer(platform::Output output, std::span<unsigned char> storage);

// Writes the word in the store, then, unless more of the same word follows,
// its separator and the line ends it earns.
void add_word(LineComposer& composer, const WordStore& store);

// The layout rule, shared by both paths: what follows a word's text.
void end_word(LineComposer& composer, bool ends_with_full_stop);

// Hands everything gathered so far to the output. Never inlined: it runs
// once a block, and its system calls inlined into the layout's loops would
// take the registers that those loops need.
[[gnu::noinline]] void flush_output(LineComposer& composer);

} // namespace riganda
