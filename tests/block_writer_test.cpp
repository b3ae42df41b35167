// The writer thread and its hand-over: full blocks written beside the
// layout, from a ring, always in order, over scripted input and output.
// Every run here must give exactly what the model gives, whatever the
// pace of the output, and lose no more than a refused block.
#include "block_writer.hpp"

#include "reflow.hpp"
#include "reflow_model.hpp"
#include "scripted_io.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace riganda {
namespace {

using namespace std::string_literals;
using testing::Bytes;
using testing::OutputSetup;
using testing::Script;

// Word by word (no kernel), and the bulk layout with each kernel here.
std::vector<const Kernel*> paths() {
  std::vector<const Kernel*> all{nullptr};
  for (const Kernel* kernel : all_kernels()) {
    if (kernel->runs_here()) {
      all.push_back(kernel);
    }
  }
  return all;
}

std::string name_of(const Kernel* path) { return path == nullptr ? "word by word" : std::string(path->name); }

// What a run with a writer offered left behind.
struct WriterRun {
  Bytes written;                        // what the output took
  std::vector<Bytes> writes;            // every write offered to it
  std::vector<std::thread::id> writers; // the thread of each
  bool any_write_failed = false;        // as the exit status would see it
  bool writer_left_running = false;
  bool composer_kept_the_writer = false; // the composer still pointed at it after the run
};

WriterRun run_with_writer(const Script& script, const Kernel* path, std::size_t block, OutputSetup setup) {
  const testing::ScriptedInput input(script);
  const testing::ScriptedOutput output(std::move(setup));
  testing::Stored<WordReader> reader = testing::stored_reader(input.input(), read_block_size);
  testing::Stored<LineComposer> composer = testing::stored_composer(output.output(), block);
  std::vector<unsigned char> spare((ring_blocks - 1) * (block + write_room));
  BlockWriter writer;
  offer_writer(composer.component, writer, spare);
  reflow(reader.component, composer.component, path);
  return {output.written(), output.writes(),
          output.writers(), composer.component.any_write_failed,
          writer.running,   composer.component.writer != nullptr};
}

Bytes joined(const std::vector<Bytes>& pieces) {
  Bytes all;
  for (const Bytes& piece : pieces) {
    all += piece;
  }
  return all;
}

// Text with everything the layout meets: words of many lengths, runs of
// delimiters, full stops, zero bytes, a word longer than the word store.
Bytes mixed_text(std::mt19937& random, std::size_t size) {
  static const Bytes alphabet = "abcdefghij      \t\r\n....\0"s;
  Bytes text;
  while (text.size() < size) {
    if (random() % 500 == 0) {
      text.append(300 + random() % 300, 'L');
    }
    text += alphabet[random() % alphabet.size()];
  }
  return text;
}

// Every path, at block sizes from a few words to the real one, with the
// input in reads of random sizes: the output is the model's, the blocks
// but the last are written by a thread other than the run's, and the
// writer has ended when the run returns.
TEST(BlockWriter, BlocksLeaveInOrderFromTheirOwnThread) {
  std::mt19937 random(2212);
  for (const std::size_t block : {std::size_t{64}, std::size_t{300}, std::size_t{4096}, output_block_size}) {
    const Bytes input = mixed_text(random, block == output_block_size ? 8 * output_block_size : 40 * block);
    Script script;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t size = 1 + random() % 9000;
      script.push_back({input.substr(at, size)});
      at += size;
    }
    const Bytes expected = testing::reflow_model(input);
    for (const Kernel* path : paths()) {
      SCOPED_TRACE(name_of(path) + ", blocks of " + std::to_string(block));
      const WriterRun run = run_with_writer(script, path, block, {.overlaps = true});
      ASSERT_TRUE(run.written == expected) << "the output differs from the model's";
      EXPECT_FALSE(run.any_write_failed);
      EXPECT_FALSE(run.writer_left_running);
      EXPECT_FALSE(run.composer_kept_the_writer);
      ASSERT_GT(run.writes.size(), ring_blocks) << "the ring went round";
      for (std::size_t i = 0; i + 1 < run.writes.size(); ++i) {
        EXPECT_GE(run.writes[i].size(), block) << "write " << i;
        EXPECT_NE(run.writers[i], std::this_thread::get_id()) << "write " << i << " made by the run's own thread";
      }
    }
  }
}

// A slow output keeps the ring full, so that the run waits for every slot
// to be written before it fills it again: a block reused too early would
// show as bytes of a later block in an earlier one.
TEST(BlockWriter, SlowOutputHoldsTheRunBackWithoutLosingABlock) {
  std::mt19937 random(7);
  const Bytes input = mixed_text(random, 200 * 64);
  const Bytes expected = testing::reflow_model(input);
  for (const Kernel* path : paths()) {
    SCOPED_TRACE(name_of(path));
    const WriterRun run = run_with_writer(Script{{input}}, path, 64, {.overlaps = true, .pause_microseconds = 300});
    ASSERT_TRUE(run.written == expected) << "the output differs from the model's";
    EXPECT_GT(run.writes.size(), 4 * ring_blocks);
  }
}

// A refused write loses its own block only: the writes offered are the
// whole output in order, and the output took every one of them but those.
TEST(BlockWriter, RefusedWriteLosesItsBlockOnly) {
  std::mt19937 random(31);
  const Bytes input = mixed_text(random, 30 * 300);
  const Bytes expected = testing::reflow_model(input);
  const std::vector<std::vector<std::size_t>> refusals{{0}, {1}, {2, 3}, {5, 9}, {ring_blocks, 2 * ring_blocks}};
  for (const std::vector<std::size_t>& refused : refusals) {
    for (const Kernel* path : paths()) {
      SCOPED_TRACE(name_of(path) + ", refused from write " + std::to_string(refused.front()));
      const WriterRun run = run_with_writer(Script{{input}}, path, 300, {.overlaps = true, .failing_writes = refused});
      ASSERT_TRUE(joined(run.writes) == expected) << "the blocks offered differ from the model's output";
      ASSERT_GT(run.writes.size(), refused.back() + 1) << "later blocks still go out";
      Bytes kept;
      for (std::size_t i = 0; i < run.writes.size(); ++i) {
        if (std::ranges::find(refused, i) == refused.end()) {
          kept += run.writes[i];
        }
      }
      EXPECT_TRUE(run.written == kept) << "the output took more or less than the blocks not refused";
      EXPECT_TRUE(run.any_write_failed) << "the refusal is lost between the threads";
      EXPECT_NE(run.writers[refused.front()], std::this_thread::get_id());
    }
  }
}

// Where no thread starts: every write is the run's own, and the bytes are
// the same.
TEST(BlockWriter, NoThreadWhereItCannotPay) {
  const Bytes many_blocks = testing::words_of_every_length(5000);
  struct Case {
    const char* name;
    Bytes input;
    OutputSetup setup;
  };
  const std::vector<Case> cases{
      {"an output that takes a block at once", many_blocks, {.overlaps = false}},
      {"less than one block", "alpha beta gamma.", {.overlaps = true}},
      {"no words", " \r\n\t ", {.overlaps = true}},
      {"a terminal", many_blocks, {.interactive = true, .overlaps = true}},
  };
  for (const Case& c : cases) {
    for (const Kernel* path : paths()) {
      SCOPED_TRACE(std::string(c.name) + "; " + name_of(path));
      const WriterRun run = run_with_writer(Script{{c.input}}, c.setup.interactive ? nullptr : path, 300, c.setup);
      EXPECT_TRUE(run.written == testing::reflow_model(c.input)) << "the output differs from the model's";
      for (const std::thread::id writer : run.writers) {
        EXPECT_EQ(writer, std::this_thread::get_id());
      }
    }
  }
}

// The ring by hand: the blocks come round in order, each handed block goes
// out with the size it was handed with, and stopping waits for the last.
TEST(BlockWriter, HandsTheRingRoundInOrder) {
  const testing::ScriptedOutput output(OutputSetup{.overlaps = true, .pause_microseconds = 100});
  constexpr std::size_t block = 16;
  testing::Stored<LineComposer> composer = testing::stored_composer(output.output(), block);
  std::vector<unsigned char> spare((ring_blocks - 1) * (block + write_room));
  BlockWriter writer;
  offer_writer(composer.component, writer, spare);
  ASSERT_EQ(composer.component.writer, &writer);
  EXPECT_FALSE(writer.running) << "started before the first block";
  std::vector<unsigned char*> slots{composer.component.block.data()};
  std::span<unsigned char> filling = composer.component.block;
  Bytes expected;
  for (std::size_t n = 0; n < 3 * ring_blocks + 1; ++n) {
    const std::size_t size = block + n % 5; // into the room behind the block, as a window may reach
    for (std::size_t i = 0; i < size; ++i) {
      filling.data()[i] = static_cast<unsigned char>('a' + (n + i) % 26);
      expected += static_cast<char>('a' + (n + i) % 26);
    }
    filling = hand_over(writer, size);
    ASSERT_EQ(filling.size(), block);
    EXPECT_TRUE(writer.running);
    slots.push_back(filling.data());
  }
  EXPECT_TRUE(stop_writer(writer));
  EXPECT_FALSE(writer.running);
  EXPECT_EQ(output.writes().size(), 3 * ring_blocks + 1);
  EXPECT_EQ(output.written(), expected);
  for (std::size_t n = ring_blocks; n < slots.size(); ++n) {
    EXPECT_EQ(slots[n], slots[n - ring_blocks]) << "block " << n << " is not in its slot of the ring";
    EXPECT_NE(slots[n], slots[n - 1]) << "block " << n << " in the slot just handed over";
  }
}

// A writer that never started has nothing to wait for and lost nothing.
TEST(BlockWriter, StoppingOneThatNeverStartedIsHarmless) {
  BlockWriter writer;
  EXPECT_TRUE(stop_writer(writer));
  EXPECT_FALSE(writer.running);
}

} // namespace
} // namespace riganda
