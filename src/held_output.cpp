#include "held_output.hpp"

#include "byte_classes.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace riganda {

namespace {

// Writes the first `count` bytes gathered. A failed write loses them and
// nothing else: later words are still written, and only the exit status
// remembers. Once the output has gone, what is gathered has nowhere to go.
void write_out(HeldOutput& held, std::size_t count) {
  if (!held.output_ready) {
    platform::prepare_for_blocks(held.output);
    held.output_ready = true;
  }
  if (!held.output_gone) {
    const platform::WriteResult result = platform::write_all(held.output, held.block.data(), count);
    held.any_write_failed = held.any_write_failed || result != platform::WriteResult::written;
    held.output_gone = result == platform::WriteResult::output_gone;
  }
}

bool ends_a_piece(unsigned char byte) { return byte == word_separator || byte == line_end.back(); }

} // namespace

HeldOutput make_held_output(platform::Output output, std::span<unsigned char> storage) {
  assert(storage.size() > write_room);
  return HeldOutput{
      .output = output, .block = storage.first(storage.size() - write_room), .output_ready = output.interactive};
}

void flush_output(HeldOutput& held) {
  // Nothing gathered makes no system call.
  if (held.used == 0) {
    return;
  }
  write_out(held, held.used);
  held.used = 0;
}

std::size_t whole_pieces(const HeldOutput& held, std::size_t part) {
  const std::span<const unsigned char> gathered = held.block.first(held.used);
  const auto last_end = std::find_if(gathered.rbegin(), gathered.rend(), ends_a_piece);
  const auto open = static_cast<std::size_t>(last_end - gathered.rbegin());
  return held.used - open % part;
}

void hand_on_first(HeldOutput& held, std::size_t count) {
  assert(count <= held.used);
  if (count == 0) {
    return;
  }
  write_out(held, count);
  std::memmove(held.block.data(), held.block.data() + count, held.used - count);
  held.used -= count;
}

} // namespace riganda
