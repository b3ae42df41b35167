#include "riganda.hpp"

#include "line_composer.hpp"
#include "reflow.hpp"
#include "word_reader.hpp"

#include <array>
#include <cstring>

namespace riganda {

namespace {

// Room for the longer message and its line end.
inline constexpr std::size_t message_room = 32;
static_assert(usage_text.size() + line_end.size() <= message_room);
static_assert(open_failure_text.size() + line_end.size() <= message_room);

// Where there is a message, it is all that riganda writes: its text and a
// line end, in one write.
int say(platform::Output output, std::string_view text, int status) {
  std::array<unsigned char, message_room> message{};
  std::memcpy(message.data(), text.data(), text.size());
  std::memcpy(message.data() + text.size(), line_end.data(), line_end.size());
  platform::write_all(output, message.data(), text.size() + line_end.size());
  return status;
}

// Everything up to the close of standard output, with the status it gives.
int run_until_closed(int argc, const platform::ArgChar* const* argv, platform::Output output) {
  if (argc != 2) {
    return say(output, usage_text, status_usage);
  }
  const std::optional<platform::Input> input = platform::open_input(argv[1]);
  if (!input) {
    return say(output, open_failure_text, status_failure);
  }
  // Reflowing a file onto itself would read back what was written or
  // overwrite what is still to be read. The program stops before either, and
  // silently: the only place for a message is that very file.
  if (platform::output_is_input(*input, output)) {
    platform::close_input(*input);
    return status_failure;
  }

  // On a terminal every word goes out as soon as it is composed, which is
  // the word-by-word path's way; elsewhere the bulk layout does the work.
  const int status = reflow_input(*input, output, output.interactive ? nullptr : &best_kernel());
  platform::close_input(*input);
  return status;
}

} // namespace

int run(int argc, const platform::ArgChar* const* argv) {
  const platform::Output output = platform::standard_output();
  const int status = run_until_closed(argc, argv, output);
  // Some file systems report a failed write only when the file is closed:
  // standard output is closed on every way out, after its last write, and
  // a failure there fails an invocation that had gone well. A usage error
  // keeps its own status: what the caller has to mend first is the command
  // line.
  const bool closed = platform::close_output(output);
  return status == status_ok && !closed ? status_failure : status;
}

int reflow_input(platform::Input input, platform::Output output, const Kernel* bulk) {
  // Fixed storage for the blocks, set up before the first word: an invocation
  // never asks for memory, so it cannot fail for want of it.
  static std::array<unsigned char, read_block_size + read_room> input_storage;
  static std::array<unsigned char, output_block_size + write_room> output_storage;
  LineComposer composer = make_line_composer(output, output_storage);
  WordReader reader = make_word_reader(input, input_storage, &composer.held);
  reflow(reader, composer, bulk);
  return reader.any_read_failed || composer.held.any_write_failed ? status_failure : status_ok;
}

} // namespace riganda
