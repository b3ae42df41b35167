// libFuzzer target: arbitrary bytes through the reflow loop, word by word and
// with the bulk layout of every kernel this processor runs, read in pieces
// of every size, with failed reads and pauses among them, and into output
// blocks from one byte to the real size. Every output must be what the plain model of
// the layout rules gives, and nothing may read past the end of the input.
#include "reflow.hpp"
#include "reflow_model.hpp"
#include "scripted_io.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace riganda;

// Small sizes put block boundaries everywhere: inside words, at delimiters,
// inside and at the edges of 64-byte windows.
constexpr std::array<std::size_t, 16> read_blocks{1,  2,  3,   5,   7,   13,  31,   63,
                                                  64, 65, 127, 128, 255, 256, 4096, read_block_size};
constexpr std::array<std::size_t, 8> output_blocks{1, 2, 7, 64, 255, 256, 4096, output_block_size};

// The first two bytes choose the block sizes and how the input comes:
// whole, or in reads of a few sizes with some failing between them.
struct Plan {
  std::size_t read_block;
  std::size_t output_block;
  testing::Script script;
};

Plan plan_of(const std::uint8_t* data, std::size_t size) {
  Plan plan{read_blocks[data[0] % read_blocks.size()], output_blocks[(data[0] >> 4) % output_blocks.size()], {}};
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  const unsigned cutting = data[1];
  if (cutting < 64) {
    plan.script.push_back({input});
    return plan;
  }
  // Reads of 1 to 128 bytes in a pattern the byte chooses; one in
  // (cutting % 5 + 2) of them fails, when cutting's top bit is set. Before
  // some of them the writer pauses, for a while or a moment, so that held
  // output goes out at any point: the bytes must not change.
  std::uint32_t state = cutting * 2654435761U;
  for (std::size_t at = 0; at < input.size();) {
    state = state * 1103515245U + 12345U;
    const std::size_t read = 1 + (state >> 16) % 128;
    const std::chrono::milliseconds quiet{std::array<int, 4>{0, 0, 30, 1000}[(state >> 4) % 4]};
    plan.script.push_back({input.substr(at, read), false, quiet});
    at += read;
    if ((cutting & 0x80) != 0 && (state >> 8) % (cutting % 5 + 2) == 0) {
      plan.script.push_back({"", true});
    }
  }
  return plan;
}

bool gives(const Plan& plan, const Kernel* path, const std::string& expected) {
  const testing::Reflowed reflowed = testing::reflow_script(plan.script, path, plan.read_block, plan.output_block);
  // Nothing may read past the end of the input once a read has found it.
  return reflowed.output == expected && reflowed.reads_after_end == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const Plan plan = plan_of(data, size);
  const std::string expected = testing::reflow_model(plan.script);
  if (!gives(plan, nullptr, expected)) {
    std::abort();
  }
  for (const Kernel* kernel : all_kernels()) {
    if (runs_here(*kernel) && !gives(plan, kernel, expected)) {
      std::abort();
    }
  }
  return 0;
}
