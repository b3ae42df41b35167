// BlockWriter: full blocks of output written by a thread of their own while
// the layout fills the next block.
//
// On one thread, a run lays out a block, then waits while the block goes
// into the pipe or the file, then lays out the next: the reader at the
// other end of a pipe and the second processor both wait half the time.
// With a writer, the composer hands each full block over and goes on in the
// next block of a small ring, and the blocks leave in order.
//
// The hand-over and its rules. The ring holds ring_blocks blocks; block
// number n of the run (counted from 0) is filled in slot n % ring_blocks.
// Two counts, `handed` and `written`, say who owns which slot, and only
// they, the sizes of the handed blocks, `stopping` and `any_write_failed`
// are shared; each is read and changed only with the lock held.
//
//   - The layout's thread owns block number `handed`: it fills it, and
//     hands it over by setting its size and counting it in `handed`.
//   - The writer owns the blocks from `written` up to `handed`: it writes
//     them one at a time, in order, with the lock released while it
//     writes, and counts each in `written` once the system has taken it
//     (or refused it: a failed write loses that block and no other).
//   - So a slot is free again once its block is written. The layout's
//     thread takes its next block only when fewer than ring_blocks blocks
//     are handed and not yet written: it waits for `block_written` while
//     the ring is full. The writer waits for `block_handed` while it has
//     nothing to write.
//   - `stopping` says that nothing more will be handed: the writer ends
//     once it has written everything handed. The layout's thread then
//     waits for the thread to end, and only then reads the failure, writes
//     what is short of a block itself, and closes the output: no write of
//     the run happens after it has ended.
//
// The thread starts at the first full block, and only where the output
// takes time that the layout can use: a pipe or a file. Nothing else
// (a message, a run with less than one block, a terminal, which takes each
// piece on the one thread as it comes, or a device such as /dev/null,
// which takes a block at once and leaves nothing to overlap) starts one.
// Where the system gives no thread, the run writes every block itself, as
// it would on one thread. No memory is asked for: the ring is storage that
// the caller set aside.
#pragma once

#include "line_composer.hpp"
#include "platform.hpp"
#include "threads.hpp"

#include <array>
#include <cstddef>
#include <span>

namespace riganda {

// Four blocks: one being filled and up to three on their way, as many as
// the pipe the platform asks for holds besides.
inline constexpr std::size_t ring_blocks = 4;

struct BlockWriter {
  platform::Output output{};
  // Each slot's block, with the composer's room behind it (a block handed
  // over may reach into that room).
  std::array<std::span<unsigned char>, ring_blocks> blocks{};
  bool running = false; // the thread has started and not yet been joined

  // Shared between the two threads, under the lock (see above).
  platform::Lock lock;
  platform::Signal block_handed;
  platform::Signal block_written;
  std::array<std::size_t, ring_blocks> sizes{};
  std::size_t handed = 0;
  std::size_t written = 0;
  bool stopping = false;
  bool any_write_failed = false;

  platform::Thread thread;

  BlockWriter() = default;
  // The thread holds the writer's address, and the lock and signals must
  // stay where they were made.
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
};

// Lets `composer` hand its full blocks to `writer`: the composer's own block
// is the ring's first, and `spare` holds the others, ring_blocks - 1 blocks
// of the composer's size, each with write_room bytes behind it. Nothing
// starts yet. A terminal is offered nothing: it keeps its pieces on the
// one thread.
void offer_writer(LineComposer& composer, BlockWriter& writer, std::span<unsigned char> spare);

// Hands the block in the current slot, `size` bytes of it, to the writer
// thread (starting it with the first block, where the output is worth
// it), and gives the block to fill next, once it is free. Gives an empty
// span, and hands nothing, when there is no thread to take it: the block
// stays with the caller to write.
std::span<unsigned char> hand_over(BlockWriter& writer, std::size_t size);

// Once every block handed over has been written, ends the thread and waits
// for it; true when the system took every block. A writer that never
// started has nothing to wait for.
bool stop_writer(BlockWriter& writer);

} // namespace riganda
