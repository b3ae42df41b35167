#include "riganda.hpp"

#include "line_composer.hpp"
#include "word_reader.hpp"

#include <array>
#include <cstring>

namespace riganda {

namespace {

// Room for the longer message and its line end.
inline constexpr std::size_t message_room = 32;
static_assert(usage_text.size() + line_end.size() <= message_room);
static_assert(open_failure_text.size() + line_end.size() <= message_room);

// A message is the only thing a run writes: its text and a line end, in
// one write.
int say(platform::Output output, std::string_view text, int status) {
  std::array<unsigned char, message_room> message{};
  std::memcpy(message.data(), text.data(), text.size());
  std::memcpy(message.data() + text.size(), line_end.data(), line_end.size());
  platform::write_all(output, message.data(), text.size() + line_end.size());
  return status;
}

} // namespace

int run(int argc, const platform::ArgChar* const* argv) {
  const platform::Output output = platform::standard_output();
  if (argc != 2) {
    return say(output, usage_text, status_usage);
  }
  const std::optional<platform::Input> input = platform::open_input(argv[1]);
  if (!input) {
    return say(output, open_failure_text, status_failure);
  }

  WordReader reader = make_word_reader(*input);
  LineComposer composer = make_line_composer(output);
  if (!reader.buffer || !reader.block_marks || !composer.buffer) {
    // No memory for the blocks: nothing can be read or written. The run
    // fails as a whole, as silently as a failed read or write.
    platform::close_input(*input);
    return status_failure;
  }
  WordStore store;
  // The end of the input is asked before every request, so that nothing
  // reads past it once it has been met.
  while (!at_end(reader) && next_word(reader, store)) {
    add_word(composer, store);
  }
  flush_output(composer);
  platform::close_input(*input);
  return reader.any_read_failed || composer.any_write_failed ? status_failure : status_ok;
}

} // namespace riganda
