/*
 * Passes full output blocks from the layout's thread to a second thread through a ring of slots.
 * offer_writer must come first, since it sets the output and the slots; the first hand_over then
 * starts the thread, and stop_writer drains and joins it. Both sides recheck the counts in a loop
 * around each wait, so a wake-up that changes nothing does no harm.
 */
#include "block_writer.hpp"

#include <cassert>

namespace riganda {

namespace {

// The writer thread: the blocks from `written` on, in order, until it is
// told to stop and nothing handed is left (see block_writer.hpp).
void write_blocks(void* context) {
  BlockWriter& writer = *static_cast<BlockWriter*>(context);
  platform::acquire(writer.lock);
  while (true) {
    while (writer.written == writer.handed && !writer.stopping) {
      platform::wait_for(writer.block_handed, writer.lock);
    }
    // Stopping alone does not end the loop: with 5 handed and 3 written, blocks 3 and 4 still go
    // out, from slots 3 and 0.
    if (writer.written == writer.handed) {
      break;
    }
    const std::size_t slot = writer.written % ring_blocks;
    const std::size_t size = writer.sizes[slot];
    platform::release(writer.lock);
    const bool taken = platform::write_all(writer.output, writer.blocks[slot].data(), size);
    platform::acquire(writer.lock);
    writer.any_write_failed = writer.any_write_failed || !taken;
    // Counted even after a failed write, or hand_over would wait forever on a full ring.
    ++writer.written;
    platform::wake(writer.block_written);
  }
  platform::release(writer.lock);
}

bool start_writer(BlockWriter& writer) {
  if (!platform::writes_overlap(writer.output)) {
    return false;
  }
  writer.thread = {.body = write_blocks, .context = &writer};
  writer.running = platform::start_thread(writer.thread);
  // A failed start leaves `running` false, so the next hand_over tries again.
  return writer.running;
}

} // namespace

void offer_writer(LineComposer& composer, BlockWriter& writer, std::span<unsigned char> spare) {
  if (composer.output.interactive) {
    return;
  }
  const std::size_t block_size = composer.block.size();
  const std::size_t stride = block_size + write_room;
  assert(spare.size() >= (ring_blocks - 1) * stride);
  writer.output = composer.output;
  writer.blocks[0] = composer.block;
  for (std::size_t slot = 1; slot < ring_blocks; ++slot) {
    writer.blocks[slot] = spare.subspan((slot - 1) * stride, block_size);
  }
  composer.writer = &writer;
}

std::span<unsigned char> hand_over(BlockWriter& writer, std::size_t size) {
  if (!writer.running && !start_writer(writer)) {
    return {};
  }
  platform::acquire(writer.lock);
  writer.sizes[writer.handed % ring_blocks] = size;
  ++writer.handed;
  platform::wake(writer.block_handed);
  // The next block's slot held the block ring_blocks before it, which must
  // be written first.
  while (writer.handed - writer.written == ring_blocks) {
    platform::wait_for(writer.block_written, writer.lock);
  }
  // With 4 handed, slot 0 comes back only once `written` reaches 1.
  const std::size_t next = writer.handed % ring_blocks;
  platform::release(writer.lock);
  return writer.blocks[next];
}

bool stop_writer(BlockWriter& writer) {
  if (writer.running) {
    platform::acquire(writer.lock);
    writer.stopping = true;
    platform::wake(writer.block_handed);
    platform::release(writer.lock);
    // Joined with the lock released, because the writer needs it to finish.
    platform::join_thread(writer.thread);
    writer.running = false;
  }
  return !writer.any_write_failed;
}

} // namespace riganda
