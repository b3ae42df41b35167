// End-to-end tests of what the program makes of an input: the cases of
// tests/cases, the README's example, and inputs that no case holds.
#include "e2e_support.hpp"
#include "reflow_model.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <sstream>
#include <unistd.h>

namespace riganda::testing {
namespace {

// The table of cases: tests/cases/NAME.in and the bytes NAME.out that the
// layout rules give for it, worked out by hand.
std::vector<std::string> case_names() {
  return {
#include "case_names.inc"
  };
}

class CaseFile : public ::testing::TestWithParam<std::string> {
protected:
  fs::path input() const { return fs::path(RIGANDA_CASES_DIR) / (GetParam() + ".in"); }
  Bytes expected() const { return read_file(fs::path(RIGANDA_CASES_DIR) / (GetParam() + ".out")); }
};

TEST_P(CaseFile, GivesTheExpectedBytes) { expect_reflowed(run_on(input()), expected()); }

TEST_P(CaseFile, GivesTheSameBytesIntoAFile) {
  TempDir dir;
  const fs::path output = dir.path() / "out";
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const InvocationResult result = run_program({.args = {program_path(input())}, .stdout_fd = fd});
  ::close(fd);
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(escaped(read_file(output)), escaped(expected()));
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseFile, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& name) { return name.param; });

// The fenced blocks of README.md's example section, as they stand there,
// each line with its line feed: the input, then the output.
std::vector<Bytes> readme_example_blocks() {
  std::istringstream readme(read_file(RIGANDA_README));
  std::vector<Bytes> blocks;
  bool in_example = false;
  bool in_block = false;
  for (std::string line; std::getline(readme, line);) {
    if (!in_block && line.starts_with("## ")) {
      in_example = line == "## Example";
    } else if (in_example && line.starts_with("```")) {
      in_block = !in_block;
      if (in_block) {
        blocks.emplace_back();
      }
    } else if (in_block) {
      blocks.back() += line + "\n";
    }
  }
  return blocks;
}

// The bytes that the README's output block stands for, as the README says
// beside it: every line ends in CR LF, and every word, the last of a line
// included, is followed by a space (a block shows neither).
Bytes as_written(const Bytes& shown) {
  std::istringstream lines(shown);
  Bytes written;
  for (std::string line; std::getline(lines, line);) {
    written += line.empty() ? "\r\n" : line + " \r\n";
  }
  return written;
}

// The example that README.md shows, the first thing a newcomer may try: its
// input block gives its output block, and examples/ holds the same bytes as
// the two blocks, so that neither the README nor the files can drift.
TEST(Readme, ExampleGivesTheBytesShown) {
  const std::vector<Bytes> blocks = readme_example_blocks();
  ASSERT_EQ(blocks.size(), 2U) << "the README's example: an input block and an output block";
  const Bytes& input = blocks[0];
  const Bytes output = as_written(blocks[1]);
  TempDir dir;
  expect_reflowed(run_on(dir.write("sample.txt", input)), output);
  const fs::path examples(RIGANDA_EXAMPLES_DIR);
  EXPECT_EQ(escaped(read_file(examples / "sample.txt")), escaped(input));
  EXPECT_EQ(escaped(read_file(examples / "sample.out")), escaped(output));
  expect_reflowed(run_on(examples / "sample.txt"), read_file(examples / "sample.out"));
}

TEST(Input, FileHeldOpenForWritingByAnotherIsReadAndLeftUnchanged) {
  TempDir dir;
  const Bytes text = "shared file.\r\nstill here";
  const fs::path file = dir.write("shared", text);
  const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  expect_reflowed(run_on(file), "shared file. \r\n\r\nstill here ");
  ::close(writer);
  EXPECT_EQ(read_file(file), text);
}

TEST(Input, LongWordComesOutWholeAndUnchanged) {
  Bytes run;
  for (std::size_t i = 0; run.size() < (std::size_t{2} << 20); ++i) {
    run += static_cast<char>('!' + i % 89); // never a delimiter
  }
  TempDir dir;
  expect_reflowed(run_on(dir.write("run", run + "\r\nnext")), run + " next ");
}

// Bytes of every value in random order, a few blocks of them: the input
// that no text resembles, with zero bytes, delimiters and full stops
// anywhere. What the program writes is what the layout rules give.
TEST(Input, RandomBytesOfEveryValue) {
  std::mt19937 random(2026);
  Bytes input(3 * 64 * 1024 + 1000, '\0');
  for (char& byte : input) {
    byte = static_cast<char>(random() & 0xFF);
  }
  TempDir dir;
  const InvocationResult result = run_on(dir.write("random", input));
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out == reflow_model(input)) << "the output differs from what the rules give";
}

} // namespace
} // namespace riganda::testing
