// A stand-in for the platform layer, for the tests and the fuzzer that drive
// the reflow in memory. The input is a script of reads, each some bytes or
// a failure, and the output is gathered in memory; the reflow cannot tell
// them from a file and a pipe. Linked in place of platform_*.cpp.
#pragma once

#include "kernels.hpp"
#include "reflow_model.hpp"
#include "test_support.hpp"

#include <cstddef>
#include <vector>

namespace riganda::testing {

// An input that plays a script: each read gives the bytes of the script's
// next read (at most what is asked for; the rest stays for the next read),
// or its failure; after the last, every read finds the end of the input.
// Reads made after one has found the end are counted: there should be none.
// It is one that may pause, as a pipe is, unless told otherwise: a wait for
// input waits out the quiet before the script's next read, on a clock of
// the script's own, or as much of it as the wait may take.
class ScriptedInput {
public:
  explicit ScriptedInput(Script script, bool may_pause = true);
  ~ScriptedInput();
  ScriptedInput(const ScriptedInput&) = delete;
  ScriptedInput& operator=(const ScriptedInput&) = delete;
  platform::Input input() const;
  int reads_after_end() const;
  // Every read made, the failed ones and those at the end included.
  int reads() const;
  // Every wait for input.
  int waits() const;

private:
  std::size_t slot_;
};

// An output gathered in memory; `interactive` as a terminal would be. Its
// reader may go after some writes: every write from then on finds the
// output gone.
class ScriptedOutput {
public:
  explicit ScriptedOutput(bool interactive = false, std::size_t writes_before_gone = never_gone);
  static constexpr std::size_t never_gone = static_cast<std::size_t>(-1);
  ~ScriptedOutput();
  ScriptedOutput(const ScriptedOutput&) = delete;
  ScriptedOutput& operator=(const ScriptedOutput&) = delete;
  platform::Output output() const;
  const Bytes& written() const;
  // Every write, as the composer handed it over, those into an output that
  // had gone included.
  const std::vector<Bytes>& writes() const;
  // For each write, the reads that scripted inputs had made before it,
  // since this output was made.
  const std::vector<int>& reads_before_writes() const;
  // For each time the output was readied for blocks, how many writes had
  // been made before it.
  const std::vector<std::size_t>& preparations() const;

private:
  std::size_t slot_;
};

// What the reflow loop gave over a script.
struct Reflowed {
  Bytes output;
  int reads_after_end;
  std::vector<Bytes> writes; // as the reflow handed them to the output
};

// The reflow loop that the program runs (reflow()), over `script`, along
// `path`: the bulk layout of that kernel, or word by word with null; with
// a read block and an output block of the given sizes.
Reflowed reflow_script(const Script& script, const Kernel* path, std::size_t read_block, std::size_t output_block);

} // namespace riganda::testing
