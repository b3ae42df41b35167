// The I/O floor: what riganda's reads and writes cost with no layout work
// between them. It reads the file in riganda's read blocks, copies the
// bytes into an output block of riganda's size and writes it out the way
// riganda does (the pipe readied for blocks first), but writes exactly as
// many bytes as riganda's output holds, spread evenly over the input. Timing
// riganda against this one, in the same conditions, shows what the layout
// itself costs.
//
//   riganda_floor FILE OUTPUT_BYTES > output
#include "held_output.hpp"
#include "platform.hpp"
#include "word_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace {

using riganda::output_block_size;
using riganda::read_block_size;

// Adds `count` bytes to the held output, taken from `bytes` over and over
// (the output may be larger than the input), and hands each full block to
// the output with riganda's own flush.
void emit(riganda::HeldOutput& held, const unsigned char* bytes, std::size_t size, std::size_t count) {
  std::size_t from = 0;
  while (count > 0) {
    const std::size_t piece = std::min({count, size - from, held.block.size() - held.used});
    std::memcpy(held.block.data() + held.used, bytes + from, piece);
    held.used += piece;
    count -= piece;
    from = (from + piece) % size;
    if (held.used == held.block.size()) {
      riganda::flush_output(held);
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  std::uint64_t output_bytes = 0;
  const std::string_view count = argc == 3 ? argv[2] : "";
  if (argc != 3 || std::from_chars(count.data(), count.data() + count.size(), output_bytes).ec != std::errc{}) {
    std::fputs("usage: riganda_floor FILE OUTPUT_BYTES\n", stderr);
    return 2;
  }
  std::error_code error;
  const std::uint64_t input_bytes = std::filesystem::file_size(argv[1], error);
  const auto input = riganda::platform::open_input(argv[1]);
  if (error || !input) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  static std::array<unsigned char, read_block_size> read_block;
  static std::array<unsigned char, output_block_size + riganda::write_room> write_storage;
  riganda::platform::Output output = riganda::platform::standard_output();
  output.interactive = false;
  riganda::HeldOutput held = riganda::make_held_output(output, write_storage);
  std::uint64_t read_so_far = 0;
  std::uint64_t written_so_far = 0;
  while (true) {
    const riganda::platform::ReadResult got =
        riganda::platform::read_some(*input, read_block.data(), read_block.size());
    if (got.failed || got.count == 0) {
      break;
    }
    read_so_far += got.count;
    // The output owed so far, in proportion to the input read so far.
    const std::uint64_t owed =
        read_so_far >= input_bytes
            ? output_bytes
            : static_cast<std::uint64_t>(static_cast<double>(output_bytes) * static_cast<double>(read_so_far) /
                                         static_cast<double>(input_bytes));
    emit(held, read_block.data(), got.count, static_cast<std::size_t>(owed - written_so_far));
    written_so_far = owed;
  }
  riganda::flush_output(held);
  riganda::platform::close_input(*input);
  return held.any_write_failed ? 1 : 0;
}
