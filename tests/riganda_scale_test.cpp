// End-to-end tests of large inputs: a file past 4 GiB, a word of 300 MiB,
// and sizes around the read blocks, each with the peak memory held to a
// bound.
#include "e2e_support.hpp"
#include "reflow_model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace riganda::testing {
namespace {

// Large inputs: the output is exact, and memory stays small whatever the
// size of the file or the length of a word.
class Scale : public PosixOnly {
protected:
  // The program's peak is about 1.5 MiB on its own, and 1.7 to 2.0 MiB as
  // measured here (the child counts its parent's resident memory until it
  // starts the program): the bound stays well under twice that, so that a
  // program that needs twice its own peak fails.
  static constexpr long memory_bound_kib = 2560;

  static void expect_small(const InvocationResult& result) {
#ifndef RIGANDA_SANITIZED         // the sanitizers' own shadow memory would swamp the figure
    if (!program_is_launched()) { // an emulator's own memory would too
      EXPECT_LT(result.peak_kib, memory_bound_kib);
    }
#endif
    RecordProperty("peak_kib", static_cast<int>(result.peak_kib));
  }
};

TEST_F(Scale, SparseFileLargerThanFourGiB) {
  // Words before the hole, a hole of zero bytes (a single word with empty
  // text), and a word that straddles the 4 GiB offset.
  TempDir dir;
  const fs::path file = dir.write("sparse", "start of file. ");
  constexpr std::int64_t four_gib = std::int64_t{1} << 32;
  const Bytes tail = " across.the.4GiB.mark. end";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(four_gib - 4)),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
  ASSERT_GT(fs::file_size(file), static_cast<std::uintmax_t>(four_gib));
  const InvocationResult result = run_on(file);
  expect_reflowed(result, "start of file. \r\n\r\n across.the.4GiB.mark. \r\n\r\nend ");
  expect_small(result);
}

TEST_F(Scale, WordOf300MiBComesOutWhole) {
  // The file is written a chunk at a time: a child starts with its parent's
  // resident memory counted as its own, so the test holds none of it then.
  constexpr std::size_t chunks = 300 * 1024;
  const auto chunk = [](std::size_t i) {
    Bytes bytes(1024, 'a');
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      bytes[j] = static_cast<char>('!' + (i * 31 + j) % 90); // never a delimiter
    }
    return bytes;
  };
  TempDir dir;
  const fs::path file = dir.path() / "run";
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < chunks; ++i) {
      const Bytes bytes = chunk(i);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    out << '.';
  }
  const InvocationResult result = run_on(file);
  EXPECT_EQ(result.status, status_ok);
  ASSERT_EQ(result.out.size(), chunks * 1024 + 6);
  for (std::size_t i = 0; i < chunks; ++i) {
    ASSERT_EQ(result.out.compare(i * 1024, 1024, chunk(i)), 0) << "chunk " << i;
  }
  EXPECT_EQ(result.out.substr(chunks * 1024), ". \r\n\r\n");
  expect_small(result);
}

// A few sizes around the read blocks, cut from text whose words run
// from 1 to 80 bytes, through the program itself. (Every size around the
// boundaries, along every path, is the reflow tests' work, in process.)
TEST_F(Scale, SizesAroundTheBlockBoundaries) {
  constexpr std::size_t block = 64 * 1024;
  const Bytes text = words_of_every_length(3 * block + 4096);
  TempDir dir;
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{65}, block - 1, block, block + 1, 2 * block + 37, 3 * block + 90}) {
    const Bytes input = text.substr(0, n);
    const InvocationResult result = run_on(dir.write("cut", input));
    ASSERT_EQ(result.status, status_ok) << n;
    ASSERT_EQ(result.out, reflow_model(input)) << "a cut at " << n << " bytes";
  }
}

} // namespace
} // namespace riganda::testing
