// HeldOutput: the output block, what is gathered in it, and what is known of
// the output it is handed on to.
//
// Both paths write into it: the composer word by word, the bulk layout many
// words at a time. The reader hands it on before a read that would wait on
// a quiet input, and reads nothing more once its output has gone. It stands
// below all three, so that each is given the one held output it works on
// and none reaches into another for it.
#pragma once

#include "platform.hpp"

#include <cstddef>
#include <span>

namespace riganda {

// Output to a file or a pipe leaves in blocks of 256 KiB: few system calls,
// and a quarter of the pipe the platform asks for, so that the reader at
// the other end has some to take while the next block is composed.
inline constexpr std::size_t output_block_size = std::size_t{256} * 1024;
// Room behind the block: whatever one step may add once the block is full.
// A word adds at most its piece, a separator and two line ends (checked in
// line_composer.hpp); a window of the bulk layout at most 64 bytes, four
// more for each of at most 32 words, and a copy of 64 bytes that may reach
// past what it keeps (checked in bulk_layout.hpp).
inline constexpr std::size_t write_room = 512;

struct HeldOutput {
  platform::Output output;
  // Bytes gather here and leave in blocks, or piece by piece on a terminal;
  // the storage holds write_room bytes more behind the block.
  std::span<unsigned char> block;
  std::size_t used = 0; // bytes gathered in the block
  // Whether the output has been readied for blocks: done before the first
  // block goes out, never for a terminal, which takes its pieces as they
  // come.
  bool output_ready = false;
  // Only for the exit status: a failed write changes nothing else...
  bool any_write_failed = false;
  // ...but one that can never succeed again: the output is a pipe whose
  // reader has gone, or a terminal that has hung up. Nothing more is
  // written, and the reader reads nothing more (word_reader.cpp), so the
  // reflow loop ends.
  bool output_gone = false;
};

// A held output that gathers in `storage`: a block of storage.size() -
// write_room bytes, and the room behind it.
HeldOutput make_held_output(platform::Output output, std::span<unsigned char> storage);

// Hands everything gathered so far to the output. Never inlined: it runs
// once a block, and its system calls inlined into the layout's loops would
// take the registers that those loops need.
[[gnu::noinline]] void flush_output(HeldOutput& held);

// How much of what is gathered ends at the end of a piece: a word's text
// and its separator, or a line end. What stands after the last separator or
// line end is the text so far of a word still being read (a text holds
// neither byte); of that, only whole parts of `part` bytes count, as a word
// longer than the word store leaves in pieces of that size.
std::size_t whole_pieces(const HeldOutput& held, std::size_t part);

// Hands on the first `count` bytes gathered, and keeps the rest, moved to
// the start of the block, for the bytes that follow them.
void hand_on_first(HeldOutput& held, std::size_t count);

} // namespace riganda
