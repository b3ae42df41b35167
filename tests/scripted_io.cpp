#include "scripted_io.hpp"

#include "reflow.hpp"

#include <cstring>
#include <memory>

namespace riganda::testing {

namespace {

struct InputState {
  Script script;
  std::size_t next = 0;  // the read to play next
  std::size_t taken = 0; // bytes of it already given
  bool end_found = false;
  int reads_after_end = 0;
  int reads = 0;
};

struct OutputState {
  bool interactive = false;
  Bytes written;
  std::vector<Bytes> writes;
  std::vector<std::size_t> preparations;
};

// The handles name slots in these lists; a slot is freed when its owner goes.
// Only the tests' one thread uses them.
std::vector<std::unique_ptr<InputState>>& inputs() {
  static std::vector<std::unique_ptr<InputState>> slots;
  return slots;
}

std::vector<std::unique_ptr<OutputState>>& outputs() {
  static std::vector<std::unique_ptr<OutputState>> slots;
  return slots;
}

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

ScriptedInput::ScriptedInput(Script script)
    : slot_(take_slot(inputs(), std::make_unique<InputState>(InputState{.script = std::move(script),
                                                                        .next = 0,
                                                                        .taken = 0,
                                                                        .end_found = false,
                                                                        .reads_after_end = 0,
                                                                        .reads = 0}))) {}
ScriptedInput::~ScriptedInput() { inputs()[slot_].reset(); }
platform::Input ScriptedInput::input() const { return platform::Input{handle_of(slot_)}; }
int ScriptedInput::reads_after_end() const { return inputs()[slot_]->reads_after_end; }
int ScriptedInput::reads() const { return inputs()[slot_]->reads; }

ScriptedOutput::ScriptedOutput(bool interactive)
    : slot_(take_slot(outputs(), std::make_unique<OutputState>(OutputState{
                                     .interactive = interactive, .written = {}, .writes = {}, .preparations = {}}))) {}
ScriptedOutput::~ScriptedOutput() { outputs()[slot_].reset(); }
platform::Output ScriptedOutput::output() const {
  return platform::Output{handle_of(slot_), outputs()[slot_]->interactive};
}
const Bytes& ScriptedOutput::written() const { return outputs()[slot_]->written; }
const std::vector<Bytes>& ScriptedOutput::writes() const { return outputs()[slot_]->writes; }
const std::vector<std::size_t>& ScriptedOutput::preparations() const { return outputs()[slot_]->preparations; }

Reflowed reflow_script(const Script& script, const Kernel* path, std::size_t read_block, std::size_t output_block) {
  const ScriptedInput input(script);
  const ScriptedOutput output;
  Stored<WordReader> reader = stored_reader(input.input(), read_block);
  Stored<LineComposer> composer = stored_composer(output.output(), output_block);
  reflow(reader.component, composer.component, path);
  return {output.written(), input.reads_after_end()};
}

} // namespace riganda::testing

// The platform layer's operations, played from the scripts.
namespace riganda::platform {

std::optional<Input> open_input(const ArgChar* /*path*/) { return std::nullopt; }

void close_input(Input /*input*/) {}

ReadResult read_some(Input input, unsigned char* into, std::size_t size) {
  testing::InputState& state = *testing::inputs()[testing::slot_of(input.handle)];
  ++state.reads;
  if (state.end_found) {
    ++state.reads_after_end;
  }
  if (state.next == state.script.size()) {
    state.end_found = true;
    return {0, false};
  }
  const testing::Read& read = state.script[state.next];
  if (read.fails) {
    ++state.next;
    return {0, true};
  }
  const std::size_t count = std::min(size, read.bytes.size() - state.taken);
  std::memcpy(into, read.bytes.data() + state.taken, count);
  state.taken += count;
  if (state.taken == read.bytes.size()) {
    ++state.next;
    state.taken = 0;
  }
  return {count, false};
}

Output standard_output() { return Output{}; }

bool output_is_input(Input /*input*/, Output /*output*/) { return false; }

void prepare_for_blocks(Output output) {
  testing::OutputState& state = *testing::outputs()[testing::slot_of(output.handle)];
  state.preparations.push_back(state.writes.size());
}

bool write_all(Output output, const unsigned char* bytes, std::size_t size) {
  testing::OutputState& state = *testing::outputs()[testing::slot_of(output.handle)];
  state.written.append(reinterpret_cast<const char*>(bytes), size);
  state.writes.emplace_back(reinterpret_cast<const char*>(bytes), size);
  return true;
}

} // namespace riganda::platform
