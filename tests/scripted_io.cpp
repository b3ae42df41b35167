/*
 * Stands in for the platform layer in tests: reads, waits and writes are played from scripts in
 * memory, with no descriptor touched and no real time spent. A scripted input or output keeps its
 * state in a slot, and its handle is that slot's number in disguise. The platform functions
 * further down turn the handle back into the state, advance it and record what happened, and the
 * accessors report that record. A handle is therefore good only while the scripted object that
 * gave it lives.
 */
#include "scripted_io.hpp"

#include "reflow.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace riganda::testing {

namespace {

// The position in the script is `next` with `taken`. `taken` returns to 0 whenever `next` moves
// on, so a value above 0 means that a read was given in part and its remaining bytes are due at
// once.
struct InputState {
  Script script;
  bool may_pause = true;
  std::size_t next = 0;  // the read to play next
  std::size_t taken = 0; // bytes of it already given
  // How much of the quiet before the next read has been waited out.
  std::chrono::microseconds quiet_waited{0};
  bool end_found = false;
  int reads_after_end = 0;
  int reads = 0;
  int waits = 0;
};

// `writes` and `reads_before_writes` grow together, one entry per write attempted, so an index
// means the same write in both. `written` joins only the writes that were accepted.
struct OutputState {
  bool interactive = false;
  std::size_t writes_before_gone = ScriptedOutput::never_gone;
  Bytes written;
  std::vector<Bytes> writes;
  std::vector<int> reads_before_writes;
  std::vector<std::size_t> preparations;
  int reads_at_start = 0; // reads made before the output was made
};

// Reads made by every scripted input, so that an output can note how many
// came before each of its writes.
int& reads_made() {
  // Never set back, so it runs on from test to test; an output subtracts the value it saw when it
  // was made.
  static int count = 0;
  return count;
}

// The handles name slots in these lists; a slot is freed when its owner goes.
// Only the tests' one thread uses them.
std::vector<std::unique_ptr<InputState>>& inputs() {
  // Held by pointer so that a state stays where it is when the list grows: references to it
  // outlast the making of further slots.
  static std::vector<std::unique_ptr<InputState>> slots;
  return slots;
}

std::vector<std::unique_ptr<OutputState>>& outputs() {
  static std::vector<std::unique_ptr<OutputState>> slots;
  return slots;
}

// The lowest free slot is used again before the list grows: with slots 0 to 2 and slot 1 freed,
// the next state gets 1. A handle kept past its owner's end can thus name a newcomer's state.
template <class State>
std::size_t take_slot(std::vector<std::unique_ptr<State>>& slots, std::unique_ptr<State> state) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) {
      slots[i] = std::move(state);
      return i;
    }
  }
  slots.push_back(std::move(state));
  return slots.size() - 1;
}

platform::Handle handle_of(std::size_t slot) {
#ifdef _WIN32
  // Shifted by one so that slot 0 does not become a null handle.
  return reinterpret_cast<platform::Handle>(slot + 1);
#else
  return static_cast<platform::Handle>(slot);
#endif
}

std::size_t slot_of(platform::Handle handle) {
#ifdef _WIN32
  return reinterpret_cast<std::size_t>(handle) - 1;
#else
  return static_cast<std::size_t>(handle);
#endif
}

} // namespace

ScriptedInput::ScriptedInput(Script script, bool may_pause)
    : slot_(take_slot(inputs(), std::make_unique<InputState>(InputState{.script = std::move(script),
                                                                        .may_pause = may_pause,
                                                                        .next = 0,
                                                                        .taken = 0,
                                                                        .quiet_waited = {},
                                                                        .end_found = false,
                                                                        .reads_after_end = 0,
                                                                        .reads = 0,
                                                                        .waits = 0}))) {}
// The slot is emptied, not erased: erasing it would move the later slots down and make their
// handles name the wrong states.
ScriptedInput::~ScriptedInput() { inputs()[slot_].reset(); }
platform::Input ScriptedInput::input() const { return platform::Input{handle_of(slot_), inputs()[slot_]->may_pause}; }
int ScriptedInput::reads_after_end() const { return inputs()[slot_]->reads_after_end; }
int ScriptedInput::reads() const { return inputs()[slot_]->reads; }
int ScriptedInput::waits() const { return inputs()[slot_]->waits; }

ScriptedOutput::ScriptedOutput(bool interactive, std::size_t writes_before_gone)
    : slot_(take_slot(outputs(), std::make_unique<OutputState>(OutputState{.interactive = interactive,
                                                                           .writes_before_gone = writes_before_gone,
                                                                           .written = {},
                                                                           .writes = {},
                                                                           .reads_before_writes = {},
                                                                           .preparations = {},
                                                                           .reads_at_start = reads_made()}))) {}
ScriptedOutput::~ScriptedOutput() { outputs()[slot_].reset(); }
platform::Output ScriptedOutput::output() const {
  return platform::Output{handle_of(slot_), outputs()[slot_]->interactive};
}
const Bytes& ScriptedOutput::written() const { return outputs()[slot_]->written; }
const std::vector<Bytes>& ScriptedOutput::writes() const { return outputs()[slot_]->writes; }
const std::vector<int>& ScriptedOutput::reads_before_writes() const { return outputs()[slot_]->reads_before_writes; }
const std::vector<std::size_t>& ScriptedOutput::preparations() const { return outputs()[slot_]->preparations; }

// The composer comes first because the reader is given a pointer to its `held`, and so is also
// destroyed after the reader. The results are copied out before the scripted ends go.
Reflowed reflow_script(const Script& script, const Kernel* path, std::size_t read_block, std::size_t output_block) {
  const ScriptedInput input(script);
  const ScriptedOutput output;
  Stored<LineComposer> composer = stored_composer(output.output(), output_block);
  Stored<WordReader> reader = stored_reader(input.input(), read_block, &composer.component.held);
  reflow(reader.component, composer.component, path);
  return {output.written(), input.reads_after_end(), output.writes()};
}

} // namespace riganda::testing

// The platform layer's operations, played from the scripts.
namespace riganda::platform {

std::optional<Input> open_input(const ArgChar* /*path*/) { return std::nullopt; }

void close_input(Input /*input*/) {}

ReadResult read_some(Input input, unsigned char* into, std::size_t size) {
  testing::InputState& state = *testing::inputs()[testing::slot_of(input.handle)];
  ++state.reads;
  ++testing::reads_made();
  // A read waits out whatever quiet is left before its bytes.
  state.quiet_waited = {};
  // Tested before the end is looked for below, so the read that first finds the end is not
  // counted; the one after it makes the count 1.
  if (state.end_found) {
    ++state.reads_after_end;
  }
  if (state.next == state.script.size()) {
    state.end_found = true;
    return {0, false, false};
  }
  const testing::Read& read = state.script[state.next];
  // A failure uses up its script entry, so a caller that reads again gets the entry after it.
  if (read.fails) {
    ++state.next;
    return {0, true, false};
  }
  // One call never joins two entries. Ten bytes read with a size of 4 come as 4, 4 and 2, and only
  // the last call moves on to the next entry.
  const std::size_t count = std::min(size, read.bytes.size() - state.taken);
  std::memcpy(into, read.bytes.data() + state.taken, count);
  state.taken += count;
  if (state.taken == read.bytes.size()) {
    ++state.next;
    state.taken = 0;
  }
  return {count, false, false};
}

// When the bytes are still to come, this answers with the third flag set and counts no read. At
// the script's end, or for an input that may not pause, it goes straight to `read_some`.
ReadResult read_now(Input input, unsigned char* into, std::size_t size) {
  const testing::InputState& state = *testing::inputs()[testing::slot_of(input.handle)];
  // The next read's bytes are there once its quiet has been waited out; a
  // read part-taken has them there already.
  if (state.may_pause && state.taken == 0 && state.next < state.script.size() &&
      state.script[state.next].quiet_before > state.quiet_waited) {
    return {0, false, true};
  }
  return read_some(input, into, size);
}

// Time is only added up. With 5000 microseconds of quiet and a limit of 2000, two calls answer not
// ready after 2000 each, and the third answers ready after 1000.
Wait wait_for_input(Input input, std::chrono::microseconds limit) {
  testing::InputState& state = *testing::inputs()[testing::slot_of(input.handle)];
  ++state.waits;
  const std::chrono::microseconds quiet =
      state.next == state.script.size() ? std::chrono::microseconds{0} : state.script[state.next].quiet_before;
  // A read part-taken has its bytes there already.
  const std::chrono::microseconds left = state.taken > 0 ? std::chrono::microseconds{0} : quiet - state.quiet_waited;
  if (left > limit) {
    state.quiet_waited += limit;
    return {false, limit};
  }
  // Marks the whole quiet as spent, so that the `read_now` that follows delivers the bytes and
  // does not report the same pause again.
  state.quiet_waited = quiet;
  return {true, std::max(left, std::chrono::microseconds{0})};
}

Output standard_output() { return Output{}; }

bool output_is_input(Input /*input*/, Output /*output*/) { return false; }

void prepare_for_blocks(Output output) {
  testing::OutputState& state = *testing::outputs()[testing::slot_of(output.handle)];
  // Notes where among the writes the call came: 2 means after the second write and before the
  // third.
  state.preparations.push_back(state.writes.size());
}

WriteResult write_all(Output output, const unsigned char* bytes, std::size_t size) {
  testing::OutputState& state = *testing::outputs()[testing::slot_of(output.handle)];
  // Recorded before the check below, so a refused write appears in `writes` but not in `written`.
  // With `writes_before_gone` at 2, the third write and those after it are refused.
  state.writes.emplace_back(reinterpret_cast<const char*>(bytes), size);
  state.reads_before_writes.push_back(testing::reads_made() - state.reads_at_start);
  if (state.writes.size() > state.writes_before_gone) {
    return WriteResult::output_gone;
  }
  state.written.append(reinterpret_cast<const char*>(bytes), size);
  return WriteResult::written;
}

} // namespace riganda::platform
