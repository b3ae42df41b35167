// The reflow loop along both paths: word by word, and the bulk layout with
// every kernel this processor runs. Each must give exactly what the model
// gives, over input played from scripts of reads (some of them failing), at
// every size of read block and output block.
#include "reflow.hpp"

#include "each_kernel.hpp"
#include "reflow_model.hpp"
#include "scripted_io.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace riganda {
namespace {

using namespace std::string_literals;
using testing::Bytes;
using testing::EachKernel;
using testing::Script;
using testing::test_name_of;

// Word by word (no kernel), and the bulk layout with each kernel here.
std::vector<const Kernel*> paths() {
  std::vector<const Kernel*> all{nullptr};
  for (const Kernel* kernel : all_kernels()) {
    if (runs_here(*kernel)) {
      all.push_back(kernel);
    }
  }
  return all;
}

std::string name_of(const Kernel* path) { return path == nullptr ? "word by word" : std::string(path->name); }

// Sizes that put block ends everywhere: every byte, both sides of a window
// edge, and the real sizes.
constexpr std::size_t read_blocks[] = {1, 2, 63, 64, 65, 4096, read_block_size};
constexpr std::size_t output_blocks[] = {1, 7, 64, 300, 4096, output_block_size};

// Runs the script along every path at every block size, and checks each
// output against `expected`.
void expect_every_path_gives(const Script& script, const Bytes& expected, const std::string& what) {
  std::size_t output_block = 0;
  for (const Kernel* path : paths()) {
    for (const std::size_t read_block : read_blocks) {
      const std::size_t output_size = output_blocks[output_block++ % std::size(output_blocks)];
      const testing::Reflowed reflowed = testing::reflow_script(script, path, read_block, output_size);
      ASSERT_EQ(testing::escaped(reflowed.output), testing::escaped(expected))
          << what << "; " << name_of(path) << ", read blocks of " << read_block << ", output blocks of " << output_size;
      ASSERT_EQ(reflowed.reads_after_end, 0) << what << "; " << name_of(path);
    }
  }
}

// Random input with the shapes that matter to the bulk layout: words of 1
// to 5 bytes and of 15 to 17, 63 to 65 and 255 to 257 (a lane of the copy,
// a window, the word store), stretches of delimiters of every kind, some as
// long as a window, full stops, zero bytes anywhere in a word, and bytes of
// every value. `tiny` makes nearly every word one or two bytes, so that a
// window holds a line and more, with full stops on one word in
// `tiny_stop_odds` or none (0).
Bytes random_input(std::mt19937& random, std::size_t size, bool tiny = false, unsigned tiny_stop_odds = 0) {
  static constexpr std::size_t lengths[] = {1, 2, 3, 4, 5, 15, 16, 17, 63, 64, 65, 255, 256, 257};
  const auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  Bytes input;
  while (input.size() < size) {
    const std::size_t length = tiny ? 1 + below(2) : below(4) == 0 ? lengths[below(std::size(lengths))] : 1 + below(8);
    Bytes word(length, 'a');
    for (char& byte : word) {
      const unsigned kind = below(40);
      byte = kind == 0 ? '\0' : kind == 1 ? static_cast<char>(below(256)) : static_cast<char>('a' + below(26));
      if (byte != '\0' && testing::model_is_delimiter(byte)) {
        byte = 'q';
      }
    }
    if (tiny ? tiny_stop_odds != 0 && below(tiny_stop_odds) == 0 : below(5) == 0) {
      word.back() = '.';
    }
    input += word;
    const std::size_t gap = tiny ? 1 : below(10) == 0 ? 1 + below(70) : below(4) == 0 ? 2 : 1;
    for (std::size_t i = 0; i < gap; ++i) {
      input += testing::model_delimiters[below(static_cast<unsigned>(testing::model_delimiters.size()))];
    }
  }
  input.resize(size); // the last word may run up to the very end
  return input;
}

// The input cut into reads of random sizes; with `failures`, some of the
// cuts also get a failed read.
Script script_of(const Bytes& input, std::mt19937& random, bool failures) {
  Script script;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t size = random() % 8 == 0 ? 1 + random() % 5000 : 1 + random() % 300;
    script.push_back({input.substr(at, size)});
    at += size;
    if (failures && random() % 4 == 0) {
      script.push_back({"", true});
    }
  }
  return script;
}

TEST(Paths, AgreeWithTheModelOnRandomInput) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 160; ++round) {
    // Every fourth input is of tiny words, with full stops now and then,
    // often, or never.
    const bool tiny = round % 4 == 3;
    const unsigned stop_odds = std::array<unsigned, 3>{0, 4, 16}[static_cast<std::size_t>(round / 4) % 3];
    const Bytes input = random_input(random, random() % 3 == 0 ? 20000 : 1 + random() % 3000, tiny, stop_odds);
    const Script script = script_of(input, random, round % 3 == 0);
    expect_every_path_gives(script, testing::reflow_model(script), "round " + std::to_string(round));
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

// Each kernel of the table on its own, so that one that this processor or
// its system cannot run (valgrind and qemu-user run no AVX-512) shows as a
// skipped test, not as a kernel the tests above pass over: lines dense
// enough that a window holds several line ends, with full stops on every
// word, every other or every fourth, and in between words of every shape,
// at every read and output block size.
TEST_P(EachKernel, AgreesWithTheModelAtEveryBlockSize) {
  std::mt19937 random(424242);
  for (int round = 0; round < 24; ++round) {
    const unsigned stop_odds = std::array<unsigned, 4>{1, 2, 4, 0}[static_cast<std::size_t>(round) % 4];
    const Bytes input = random_input(random, 1 + random() % 5000, round % 8 < 4, stop_odds);
    const Script script = script_of(input, random, round % 5 == 0);
    const Bytes expected = testing::reflow_model(script);
    for (const std::size_t read_block : read_blocks) {
      for (const std::size_t output_block : output_blocks) {
        const testing::Reflowed reflowed = testing::reflow_script(script, GetParam(), read_block, output_block);
        ASSERT_EQ(testing::escaped(reflowed.output), testing::escaped(expected))
            << "round " << round << "; read blocks of " << read_block << ", output blocks of " << output_block;
      }
    }
  }
}

std::vector<const Kernel*> all_of_the_table() { return {all_kernels().begin(), all_kernels().end()}; }

INSTANTIATE_TEST_SUITE_P(Kernels, EachKernel, ::testing::ValuesIn(all_of_the_table()), test_name_of);

// A word whose text ends with a full stop and then a zero byte, with the
// bytes after the zero running across window edges: the full stop still
// ends the line, wherever the window edges fall. (The first word of a
// block is always the reader's; the word after it is the layout's.)
TEST(Paths, FullStopBeforeDroppedBytesAcrossWindows) {
  for (std::size_t offset = 1; offset <= window_size; offset += 7) {
    for (const std::size_t dropped : std::array<std::size_t, 11>{0, 1, 2, 50, 63, 64, 65, 127, 128, 129, 300}) {
      Bytes input = "w";
      input.append(offset, ' ');
      input += "ab.\0"s;
      input.append(dropped, 'x');
      input += " c";
      expect_every_path_gives(Script{{input}}, "w ab. \r\n\r\nc ",
                              "offset " + std::to_string(offset) + ", dropped " + std::to_string(dropped));
    }
  }
}

// A word whose text ends at a zero byte just before the edge of a chunk
// (the 64 windows, 4 KiB, that each step of the layout takes whole), and
// whose dropped bytes run past it into a chunk with no zero byte.
TEST(Paths, TextEndedBeforeTheEdgeOfAChunk) {
  for (std::size_t before_edge = 1; before_edge < 80; before_edge += 3) {
    Bytes input = "w";
    while (input.size() < 1 + 4096 - before_edge - 3) {
      input += " y";
    }
    input += " ab\0"s;
    input.append(200, 'x');
    input += " c. d";
    expect_every_path_gives(Script{{input}}, testing::reflow_model(input),
                            std::to_string(before_edge) + " bytes before the edge");
  }
}

// A zero byte in every place of a stretch of words: inside, at the start
// and at the end of words, on both sides of window edges.
TEST(Paths, ZeroByteInEveryPlace) {
  std::mt19937 random(5);
  const Bytes text = random_input(random, 300);
  for (std::size_t at = 0; at < text.size(); ++at) {
    Bytes input = text;
    input[at] = '\0';
    const Script script{{input}};
    for (const Kernel* path : paths()) {
      for (const std::size_t read_block : {std::size_t{64}, std::size_t{65}, read_block_size}) {
        const testing::Reflowed reflowed = testing::reflow_script(script, path, read_block, output_block_size);
        ASSERT_EQ(testing::escaped(reflowed.output), testing::escaped(testing::reflow_model(input)))
            << "zero byte at " << at << "; " << name_of(path) << ", read blocks of " << read_block;
      }
    }
  }
}

// Failed reads, worked out by hand: one inside a word ends that word and
// the input goes on after it; one between words ends the input.
TEST(Paths, FailedReads) {
  struct Case {
    const char* name;
    Script script;
    Bytes expected;
  };
  const std::vector<Case> cases{
      {"inside a word", {{"alpha be"}, {"", true}, {"ta gamma."}}, "alpha be ta gamma. \r\n\r\n"},
      {"between words", {{"alpha "}, {"", true}, {"beta"}}, "alpha "},
      {"before anything", {{"", true}, {"beta"}}, ""},
      {"after the text of a word ended", {{"ab.\0cd"s}, {"", true}, {"ef gh"}}, "ab. \r\n\r\nef gh "},
      {"inside a word longer than the store",
       {{Bytes(300, 'r')}, {"", true}, {"s t."}},
       Bytes(300, 'r') + " s t. \r\n\r\n"},
      {"two in a row inside a word", {{"ab"}, {"", true}, {"", true}, {"cd"}}, "ab "},
  };
  for (const Case& c : cases) {
    expect_every_path_gives(c.script, c.expected, c.name);
    EXPECT_EQ(testing::reflow_model(c.script), c.expected) << c.name; // the model agrees with the hand
  }
}

// The output is readied for blocks once, before the first write, and only
// when there is something to write: a reflow that writes nothing leaves
// what it was handed alone, and a terminal takes its pieces as they come.
TEST(Paths, OutputIsReadiedOnceBeforeTheFirstBlock) {
  struct Case {
    const char* name;
    Script script;
    bool interactive;
    std::vector<std::size_t> preparations; // writes made before each
  };
  const std::vector<Case> cases{
      {"no input", {}, false, {}},
      {"only delimiters", {{" \t\r\n\n \f"}}, false, {}},
      {"a failed read before any word", {{"   "}, {"", true}, {"late"}}, false, {}},
      {"words in many blocks", {{"one two three four five six seven. eight nine ten"}}, false, {0}},
      {"words on a terminal", {{"one two."}}, true, {}},
  };
  for (const Case& c : cases) {
    for (const Kernel* path : paths()) {
      const testing::ScriptedInput input(c.script);
      const testing::ScriptedOutput output(c.interactive);
      std::vector<unsigned char> input_storage(read_block_size + read_room);
      std::vector<unsigned char> output_storage(7 + write_room); // a write every few words
      LineComposer composer = make_line_composer(output.output(), output_storage);
      WordReader reader = make_word_reader(input.input(), input_storage, &composer.held);
      reflow(reader, composer, c.interactive ? nullptr : path);
      EXPECT_EQ(output.written(), testing::reflow_model(c.script)) << c.name << "; " << name_of(path);
      EXPECT_EQ(output.preparations(), c.preparations) << c.name << "; " << name_of(path);
      if (!c.preparations.empty()) {
        EXPECT_GT(output.writes().size(), 1U) << c.name << ": readied once for several blocks";
      }
    }
  }
}

// When the input pauses, what is held so far goes out before the read
// waits: once the writer has been quiet for the longest wait, or has kept
// the output waiting that long over several shorter pauses. Only an input
// that may pause is waited on, and only with output held; the bytes are
// those of a reflow without pauses. What goes out at a pause ends at the
// end of a piece, whatever the path: every word before the pause with its
// separator, and nothing of a word that the pause cuts (which the bulk
// layout has written as far as it read it, and the reader holds in its
// store), so each write is as the rules give it.
TEST(Paths, OutputHeldGoesOutWhenTheInputPauses) {
  using std::chrono::milliseconds;
  const milliseconds long_pause = milliseconds(5000);
  // Two of these keep the output waiting less than the longest wait, three longer.
  const auto short_pause = std::chrono::duration_cast<milliseconds>(longest_quiet_wait * 2 / 5);
  struct Case {
    const char* name;
    Script script;
    std::vector<Bytes> writes;
    bool may_pause = true;
  };
  const std::vector<Case> cases{
      {"a pause between words", {{"one two "}, {"three.", false, long_pause}}, {"one two ", "three. \r\n\r\n"}},
      {"a pause inside a word", {{"alpha be"}, {"ta gamma.", false, long_pause}}, {"alpha ", "beta gamma. \r\n\r\n"}},
      {"a pause inside a word after a line end", {{"one. tw"}, {"o", false, long_pause}}, {"one. \r\n\r\n", "two "}},
      {"a pause after a full line",
       {{"a b c d e f g h i j k l m"}, {" n", false, long_pause}},
       {"a b c d e f g h i j k l \r\n", "m n "}},
      {"pauses that add up",
       {{"one "}, {"two ", false, short_pause}, {"three ", false, short_pause}, {"four", false, short_pause}},
       {"one two three ", "four "}},
      {"a pause with nothing held", {{" \t"}, {"first words", false, long_pause}}, {"first words "}},
      {"a pause with only a cut word held", {{"fir"}, {"st words", false, long_pause}}, {"first words "}},
      // An empty read is the end of the input: the writer closes the pipe
      // only after its pause.
      {"a pause before the end", {{"last words"}, {"", false, long_pause}}, {"last ", "words "}},
      {"an input that never pauses", {{"one two thr"}, {"ee", false, long_pause}}, {"one two three "}, false},
  };
  for (const Case& c : cases) {
    Bytes whole;
    for (const Bytes& write : c.writes) {
      whole += write;
    }
    ASSERT_EQ(whole, testing::reflow_model(c.script)) << c.name << ": the writes add up to the model's output";
    for (const Kernel* path : paths()) {
      for (const std::size_t read_block : {std::size_t{1}, std::size_t{2}, std::size_t{65}, read_block_size}) {
        const std::string what =
            std::string(c.name) + "; " + name_of(path) + ", read blocks of " + std::to_string(read_block);
        const testing::ScriptedInput input(c.script, c.may_pause);
        const testing::ScriptedOutput output;
        testing::Stored<LineComposer> composer = testing::stored_composer(output.output(), output_block_size);
        testing::Stored<WordReader> reader =
            testing::stored_reader(input.input(), read_block, &composer.component.held);
        reflow(reader.component, composer.component, path);
        EXPECT_EQ(output.writes(), c.writes) << what;
        if (!c.may_pause) {
          EXPECT_EQ(input.waits(), 0) << what << ": a wait on an input that never pauses";
        }
      }
    }
  }
}

// Pauses anywhere, on input with words of every length, long ones among
// them, and zero bytes: into an output block that the input never fills,
// every write but the last is made at a pause, and ends at the end of a
// piece; the bytes are the model's.
TEST(Paths, PausesHandOnWholePieces) {
  std::mt19937 random(40);
  for (int round = 0; round < 30; ++round) {
    const Bytes input = random_input(random, 1 + random() % 4000, round % 4 == 3, 8);
    Script script = script_of(input, random, false);
    for (testing::Read& read : script) {
      read.quiet_before = std::chrono::milliseconds(random() % 3 == 0 ? 5000 : 0);
    }
    for (const Kernel* path : paths()) {
      for (const std::size_t read_block :
           {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1000}, read_block_size}) {
        const std::string what =
            "round " + std::to_string(round) + "; " + name_of(path) + ", read blocks of " + std::to_string(read_block);
        const testing::ScriptedInput scripted(script);
        const testing::ScriptedOutput output;
        testing::Stored<LineComposer> composer = testing::stored_composer(output.output(), output_block_size);
        testing::Stored<WordReader> reader =
            testing::stored_reader(scripted.input(), read_block, &composer.component.held);
        reflow(reader.component, composer.component, path);
        ASSERT_EQ(testing::escaped(output.written()), testing::escaped(testing::reflow_model(script))) << what;
        Bytes so_far;
        for (std::size_t i = 0; i + 1 < output.writes().size(); ++i) {
          so_far += output.writes()[i];
          ASSERT_TRUE(testing::model_ends_at_a_piece(so_far))
              << what << ": write " << i << " ends inside a piece, after "
              << testing::escaped(so_far.substr(so_far.size() - std::min<std::size_t>(so_far.size(), 40)));
        }
      }
    }
  }
}

// A terminal takes each piece as it comes: nothing is held, so nothing is
// waited for.
TEST(Paths, NoWaitWhenNothingIsHeld) {
  const Script script{{"one two"}, {" three.", false, std::chrono::milliseconds(5000)}};
  const testing::ScriptedInput input(script);
  const testing::ScriptedOutput output(true);
  testing::Stored<LineComposer> composer = testing::stored_composer(output.output(), output_block_size);
  testing::Stored<WordReader> reader = testing::stored_reader(input.input(), read_block_size, &composer.component.held);
  reflow(reader.component, composer.component, nullptr);
  EXPECT_EQ(output.written(), "one two three. \r\n\r\n");
  EXPECT_EQ(input.waits(), 0);
}

// An output whose reader has gone takes nothing ever again: the reflow
// stops at the first write that finds it so, with no further read or write,
// and fails. What went out before is the start of what the input gives.
// That write may be a full block's, a terminal's piece, or the hand-on
// before a wait on an input that pauses before every read: no wait and no
// read follow it.
TEST(Paths, OutputThatHasGoneEndsTheReflow) {
  std::mt19937 random(8);
  const Bytes input_text = random_input(random, 20000);
  for (const bool pausing : {false, true}) {
    Script script;
    for (std::size_t at = 0; at < input_text.size(); at += 100) {
      script.push_back({input_text.substr(at, 100), false, std::chrono::milliseconds(pausing ? 5000 : 0)});
    }
    const Bytes expected = testing::reflow_model(script);
    for (const std::size_t written_before : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      for (const Kernel* path : paths()) {
        for (const bool terminal : {false, true}) {
          if (terminal && path != nullptr) {
            continue; // a terminal takes every word the word-by-word way
          }
          for (const std::size_t read_block : {std::size_t{64}, std::size_t{1000}, read_block_size}) {
            const std::string what = std::string(pausing ? "pausing; " : "") + (terminal ? "a terminal; " : "") +
                                     std::to_string(written_before) + " writes before; " + name_of(path) +
                                     ", read blocks of " + std::to_string(read_block);
            const testing::ScriptedInput input(script);
            const testing::ScriptedOutput output(terminal, written_before);
            testing::Stored<LineComposer> composer = testing::stored_composer(output.output(), 300);
            testing::Stored<WordReader> reader =
                testing::stored_reader(input.input(), read_block, &composer.component.held);
            reflow(reader.component, composer.component, path);
            ASSERT_EQ(output.writes().size(), written_before + 1) << what << ": writes after the one that failed";
            EXPECT_EQ(input.reads(), output.reads_before_writes().back()) << what << ": reads after the failed write";
            EXPECT_LT(input.reads(), static_cast<int>(script.size())) << what;
            EXPECT_TRUE(composer.component.held.any_write_failed) << what;
            EXPECT_FALSE(at_end(reader.component)) << what;
            EXPECT_EQ(output.written(), expected.substr(0, output.written().size())) << what;
          }
        }
      }
    }
  }
}

// Whether the word-by-word path can carry on from where the bulk layout
// stopped as if it had done everything before: just after a delimiter
// (which the classifier wrote over with the separator), or at the end of
// the block after one, or inside a word, before a byte of its text, when
// nothing of the word but its text has been written so far; and the
// composer holds no more than a block.
bool hands_over_cleanly(const WordReader& reader, const LineComposer& composer) {
  const std::span<const unsigned char> held = reader.block.first(reader.limit);
  if (composer.held.used > composer.held.block.size() || reader.pos > held.size()) {
    return false;
  }
  if (reader.pos == 0 || is_delimiter(held[reader.pos - 1])) {
    return true;
  }
  // The text so far, back to the word's start or the block's, is open.
  for (std::size_t at = reader.pos; at > 0 && !is_delimiter(held[at - 1]); --at) {
    if (held[at - 1] == text_end) {
      return false;
    }
  }
  return reader.pos < held.size() && !is_delimiter(held[reader.pos]) && held[reader.pos] != text_end;
}

// A kernel that stands in for another, so that a test can watch the reflow
// loop that the program runs call the bulk layout: the first calls may lay
// out nothing, so that the word-by-word path takes those words, and after
// every call that laid out what the reader held without reading, the place
// where the layout stopped is checked. The layout reads only to pass over
// the rest of a word whose text has ended, and then stops after it, at its
// delimiter, the end of the input or a failed read.
struct Watch {
  const Kernel* kernel;
  const testing::ScriptedInput* input;
  std::size_t words_first; // calls that leave their word to the word-by-word path
  std::size_t calls = 0;
  std::string unclean{}; // where the first hand-over that was not clean stood
};

// The watch of the reflow under way: a kernel's layout is a plain function.
Watch* watching = nullptr;

void lay_out_watched(WordReader& reader, LineComposer& composer) {
  Watch& watch = *watching;
  if (watch.calls++ < watch.words_first) {
    return;
  }
  const int reads_before = watch.input->reads();
  const bool anything_held = reader.pos < reader.limit;
  watch.kernel->lay_out(reader, composer);
  if (anything_held && watch.input->reads() == reads_before && watch.unclean.empty() &&
      !hands_over_cleanly(reader, composer)) {
    watch.unclean = "at " + std::to_string(reader.pos) + " of " + std::to_string(reader.limit);
  }
}

constexpr Kernel watching_kernel{"watching", always, always, nullptr, lay_out_watched};

struct WatchedReflow {
  Bytes output;
  std::size_t calls;
  std::string unclean;
};

WatchedReflow reflow_watched(const Kernel* kernel, const Script& script, std::size_t read_block,
                             std::size_t output_block, std::size_t words_first) {
  const testing::ScriptedInput input(script);
  const testing::ScriptedOutput output;
  Watch watch{kernel, &input, words_first};
  watching = &watch;
  testing::Stored<LineComposer> composer = testing::stored_composer(output.output(), output_block);
  testing::Stored<WordReader> reader = testing::stored_reader(input.input(), read_block, &composer.component.held);
  reflow(reader.component, composer.component, &watching_kernel);
  watching = nullptr;
  return {output.written(), watch.calls, watch.unclean};
}

std::vector<const Kernel*> kernels_here() {
  std::vector<const Kernel*> here = paths();
  here.erase(here.begin()); // word by word
  return here;
}

// The hand-over checked after every call of the bulk layout that found
// something held and did not read (the watch above), on input with zero
// bytes and long words among short ones, at block sizes that cut windows
// and words everywhere.
TEST(Paths, BulkLayoutHandsOverCleanly) {
  std::mt19937 random(33);
  for (int round = 0; round < 40; ++round) {
    const Bytes input = random_input(random, 1 + random() % 6000, round % 4 == 3, 8);
    const Script script = script_of(input, random, round % 3 == 0);
    for (const Kernel* kernel : kernels_here()) {
      for (const std::size_t read_block : {std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1000}}) {
        const WatchedReflow watched = reflow_watched(kernel, script, read_block, 300, 0);
        const std::string what = "round " + std::to_string(round) + "; " + name_of(kernel) + ", read blocks of " +
                                 std::to_string(read_block);
        ASSERT_EQ(watched.unclean, "") << what;
        ASSERT_EQ(testing::escaped(watched.output), testing::escaped(testing::reflow_model(script))) << what;
      }
    }
  }
}

// The bulk layout takes over from the word-by-word path after any number
// of words, or pieces of a long word, and gives what the model gives.
TEST(Paths, BulkLayoutTakesOverAfterAnyWord) {
  std::mt19937 random(11);
  const Bytes input = random_input(random, 2500) + " " + Bytes(600, 'L') + "\0 x."s;
  const Bytes expected = testing::reflow_model(input);
  for (const Kernel* kernel : kernels_here()) {
    for (std::size_t words = 0;; ++words) {
      const WatchedReflow watched = reflow_watched(kernel, Script{{input}}, read_block_size, output_block_size, words);
      ASSERT_EQ(testing::escaped(watched.output), testing::escaped(expected))
          << name_of(kernel) << " after " << words << " words";
      ASSERT_EQ(watched.unclean, "") << name_of(kernel) << " after " << words << " words";
      if (watched.calls <= words) {
        break; // the word-by-word path took every word
      }
    }
  }
}

// Every size from nothing to a few read blocks, cut from text whose
// words run from 1 to 80 bytes, so that words straddle each block boundary
// at every offset.
TEST(Paths, EverySizeAroundTheBlockBoundaries) {
  constexpr std::size_t block = read_block_size;
  const Bytes text = testing::words_of_every_length(3 * block + 4096);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 130; ++n) {
    sizes.push_back(n);
  }
  for (std::size_t boundary = block; boundary <= 3 * block; boundary += block) {
    for (std::size_t n = boundary - 90; n <= boundary + 90; ++n) {
      sizes.push_back(n);
    }
  }
  for (const std::size_t n : sizes) {
    const Bytes input = text.substr(0, n);
    const Bytes expected = testing::reflow_model(input);
    for (const Kernel* path : paths()) {
      const testing::Reflowed reflowed = testing::reflow_script(Script{{input}}, path, block, output_block_size);
      ASSERT_EQ(reflowed.output, expected) << name_of(path) << ", a cut at " << n << " bytes";
    }
  }
}

} // namespace
} // namespace riganda
