// libFuzzer target: arbitrary bytes through the real WordReader and
// LineComposer, over real file descriptors, with read-ahead and output
// blocks from one byte to the real sizes and with every scan kind this
// machine runs; the output must be what the plain model of the layout
// rules gives.
#include "line_composer.hpp"
#include "reflow_model.hpp"
#include "word_reader.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace riganda;

// Small sizes put block boundaries everywhere: inside words, at
// delimiters, inside and at the edges of 64-byte windows.
constexpr std::array<std::size_t, 16> read_blocks{1,  2,  3,   5,   7,   13,  31,   63,
                                                  64, 65, 127, 128, 255, 256, 4096, read_block_size};
constexpr std::array<std::size_t, 8> output_blocks{1, 2, 7, 64, 255, 256, 4096, output_block_size};

int memory_file(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("riganda-fuzz", MFD_CLOEXEC);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) || lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  return fd;
}

std::string reflow(int input_fd, std::size_t read_block, std::size_t output_block, ScanKind kind) {
  const int output_fd = memfd_create("riganda-fuzz-out", MFD_CLOEXEC);
  if (output_fd < 0 || lseek(input_fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  {
    WordReader reader = make_word_reader(platform::Input{input_fd}, read_block, kind);
    LineComposer composer = make_line_composer(platform::Output{output_fd, false}, output_block);
    WordStore store;
    while (!at_end(reader) && next_word(reader, store)) {
      add_word(composer, store);
    }
    flush_output(composer);
  }
  std::string output(static_cast<std::size_t>(lseek(output_fd, 0, SEEK_END)), '\0');
  if (pread(output_fd, output.data(), output.size(), 0) != static_cast<ssize_t>(output.size())) {
    std::abort();
  }
  close(output_fd);
  return output;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // The first byte picks the block sizes; the rest is the input.
  const std::size_t read_block = read_blocks[data[0] % read_blocks.size()];
  const std::size_t output_block = output_blocks[(data[0] / read_blocks.size()) % output_blocks.size()];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string expected = testing::reflow_model(input);

  const int input_fd = memory_file(data + 1, size - 1);
  for (const ScanKind kind : {ScanKind::portable, ScanKind::sse2, ScanKind::avx2}) {
    if (scan_kind_available(kind) && reflow(input_fd, read_block, output_block, kind) != expected) {
      std::abort();
    }
  }
  close(input_fd);
  return 0;
}
