#include "held_output.hpp"

#include <cassert>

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

} // namespace riganda
