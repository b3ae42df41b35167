// The classifiers, each against the scalar one, and the one place where the
// program picks a kernel, held to the processors of cmake/processors.txt.
#include "kernels.hpp"

#include "each_kernel.hpp"
#include "reflow_model.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace riganda {
namespace {

using namespace std::string_literals;
using testing::Bytes;
using testing::EachKernel;
using testing::test_name_of;

struct Classified {
  std::vector<WindowClasses> classes;
  Bytes rewritten;
  bool has_zero;
};

// What stands in the masks before the classifier writes them: a mask that
// it leaves unwritten shows as this.
constexpr std::uint64_t unwritten = 0xA5A5A5A5A5A5A5A5;

Classified classify(const Kernel& kernel, Bytes bytes) {
  const std::size_t windows = bytes.size() / window_size;
  std::vector<std::uint64_t> delimiters(windows, unwritten);
  std::vector<std::uint64_t> full_stops(windows, unwritten);
  std::vector<std::uint64_t> zeros(windows, unwritten);
  Classified result{std::vector<WindowClasses>(windows), {}, false};
  result.has_zero = kernel.classify(reinterpret_cast<unsigned char*>(bytes.data()), windows,
                                    {delimiters.data(), full_stops.data(), zeros.data()});
  for (std::size_t w = 0; w < windows; ++w) {
    result.classes[w] = {delimiters[w], full_stops[w], zeros[w]};
  }
  result.rewritten = std::move(bytes);
  return result;
}

// The zero-byte masks count only where the windows hold a zero byte: a
// classifier need not write them otherwise.
void expect_same(const Classified& got, const Classified& expected, const std::string& what) {
  ASSERT_EQ(got.classes.size(), expected.classes.size());
  ASSERT_EQ(got.has_zero, expected.has_zero) << what;
  for (std::size_t w = 0; w < got.classes.size(); ++w) {
    EXPECT_EQ(got.classes[w].delimiters, expected.classes[w].delimiters) << what << ", window " << w;
    EXPECT_EQ(got.classes[w].full_stops, expected.classes[w].full_stops) << what << ", window " << w;
    if (expected.has_zero) {
      EXPECT_EQ(got.classes[w].zeros, expected.classes[w].zeros) << what << ", window " << w;
    }
  }
  EXPECT_EQ(testing::escaped(got.rewritten), testing::escaped(expected.rewritten)) << what;
}

const Kernel& scalar() { return *kernel_named("scalar"); }

// The scalar classifier against the byte classes themselves, value by value.
TEST(ScalarClassifier, FollowsTheByteClasses) {
  for (int value = 0; value < 256; ++value) {
    Bytes window(window_size, 'x');
    window[5] = static_cast<char>(value);
    const Classified got = classify(scalar(), window);
    const bool delimiter = testing::model_is_delimiter(static_cast<char>(value));
    EXPECT_EQ(got.classes[0].delimiters, delimiter ? 1U << 5 : 0U) << value;
    EXPECT_EQ(got.classes[0].full_stops, value == 0x2E ? 1U << 5 : 0U) << value;
    EXPECT_EQ(got.classes[0].zeros, value == 0 ? 1U << 5 : 0U) << value;
    EXPECT_EQ(got.has_zero, value == 0) << value;
    EXPECT_EQ(got.rewritten[5], delimiter ? ' ' : static_cast<char>(value)) << value;
  }
}

// Each kernel of the table but the scalar one, which they are held to.
std::vector<const Kernel*> kernels_but_scalar() {
  std::vector<const Kernel*> kernels;
  for (const Kernel* kernel : all_kernels()) {
    if (kernel != &scalar()) {
      kernels.push_back(kernel);
    }
  }
  return kernels;
}

INSTANTIATE_TEST_SUITE_P(Classifiers, EachKernel, ::testing::ValuesIn(kernels_but_scalar()), test_name_of);
// A build of the scalar kernel alone (32-bit ARM without an FPU) has none.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EachKernel);

// Every byte value in every place of a window, on two backgrounds (word
// bytes, and delimiters), gives what the scalar classifier gives.
TEST_P(EachKernel, EveryByteValueInEveryPlace) {
  for (const char background : {'w', '\n'}) {
    // One window per value, for each place: 256 windows in one call, so
    // that a classifier's own loop over windows is run as well.
    for (std::size_t place = 0; place < window_size; ++place) {
      Bytes windows(256 * window_size, background);
      for (int value = 0; value < 256; ++value) {
        windows[static_cast<std::size_t>(value) * window_size + place] = static_cast<char>(value);
      }
      expect_same(classify(kernel(), windows), classify(scalar(), windows),
                  std::string(kernel().name) + ", byte " + std::to_string(place));
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
  }
}

TEST_P(EachKernel, RandomWindows) {
  std::mt19937 random(7);
  const Bytes alphabet = "a.\t\n\v\f\r  \x1a\x80\xff"s;
  for (int round = 0; round < 300; ++round) {
    std::uniform_int_distribution<std::size_t> windows(1, 70);
    Bytes bytes(windows(random) * window_size, 'a');
    const bool with_zeros = round % 3 == 0;
    for (char& byte : bytes) {
      const auto pick = static_cast<unsigned>(random());
      byte = pick % 4 == 0 ? static_cast<char>(pick >> 8) : alphabet[(pick >> 8) % alphabet.size()];
      if (!with_zeros && byte == '\0') {
        byte = 'z';
      }
    }
    expect_same(classify(kernel(), bytes), classify(scalar(), bytes),
                std::string(kernel().name) + ", round " + std::to_string(round));
  }
}

// The table: the scalar one last and everywhere; names are unique and found.
TEST(KernelTable, EndsWithTheScalarKernelAndNamesEachOnce) {
  const auto kernels = all_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.back()->name, "scalar");
  EXPECT_TRUE(kernels.back()->runs_on(Processor{}));
  EXPECT_TRUE(kernels.back()->preferred_on(Processor{}));
  std::set<std::string_view> names;
  for (const Kernel* kernel : kernels) {
    EXPECT_TRUE(names.insert(kernel->name).second) << kernel->name;
    EXPECT_EQ(kernel_named(kernel->name), kernel);
  }
  EXPECT_EQ(kernel_named("no such kernel"), nullptr);
}

// A row of cmake/processors.txt, as far as the kernel tests read it: the
// processor's name, the build whose programs run there, the kernel it
// takes, every kernel that runs there, and its report.
struct Row {
  std::string name;
  std::string build;
  std::string kernel;
  std::set<std::string> runs;
  std::string report;
};

std::vector<Row> read_rows() {
  std::ifstream table(RIGANDA_PROCESSORS);
  if (!table) {
    ADD_FAILURE() << "cannot read " << RIGANDA_PROCESSORS;
  }
  std::vector<Row> rows;
  for (std::string line; std::getline(table, line);) {
    std::stringstream fields(line);
    std::string name;
    if (!(fields >> name) || name.starts_with('#')) {
      continue;
    }
    Row row{name, {}, {}, {}, {}};
    std::string skipped;
    std::string runs;
    fields >> row.build >> skipped >> skipped >> skipped >> row.kernel >> skipped >> skipped >> runs >> std::ws;
    std::getline(fields, row.report);
    std::stringstream names(runs);
    for (std::string kernel; std::getline(names, kernel, ',');) {
      row.runs.insert(kernel);
    }
    rows.push_back(row);
  }
  return rows;
}

const Row* row_named(const std::vector<Row>& rows, std::string_view name) {
  const auto found = std::ranges::find(rows, name, &Row::name);
  return found != rows.end() ? &*found : nullptr;
}

// The processors of this build's architecture: the rows of the build of the
// row named after it (tests/CMakeLists.txt).
std::vector<const Row*> rows_of_this_architecture(const std::vector<Row>& rows) {
  std::vector<const Row*> found;
  if (const Row* own = row_named(rows, RIGANDA_ARCHITECTURE); own != nullptr) {
    for (const Row& row : rows) {
      if (row.build == own->build) {
        found.push_back(&row);
      }
    }
  }
  return found;
}

// A processor as Linux's report in /proc/cpuinfo describes it, lines
// separated by line feeds (the file) or by "; " (a row): the first
// "vendor_id", "cpu family" and list of names ("flags" on x86, "Features"
// on ARM, "features" on IBM Z, the letters of "isa" on RISC-V). The names
// stay in `report`.
Processor reported(const std::string& report) {
  Processor processor;
  processor.reported = true;
  bool named = false;
  for (std::size_t at = 0; at < report.size();) {
    std::size_t end = std::min(report.find('\n', at), report.find("; ", at));
    end = std::min(end, report.size());
    const std::string_view line = std::string_view(report).substr(at, end - at);
    at = end + (end < report.size() && report[end] == ';' ? 2 : 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const auto trimmed = [](std::string_view text) {
      const std::size_t first = text.find_first_not_of(" \t");
      return first == std::string_view::npos ? std::string_view()
                                             : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    };
    const std::string_view key = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (key == "vendor_id" && processor.vendor[0] == '\0') {
      std::ranges::copy(value.substr(0, vendor_size), processor.vendor.begin());
    } else if (key == "cpu family" && processor.family == 0) {
      processor.family = static_cast<unsigned>(std::stoul(std::string(value)));
    } else if ((key == "flags" || key == "Features" || key == "features") && !named) {
      processor.names = value;
      named = true;
    } else if (key == "isa" && processor.isa.empty() && value.size() >= isa_letters_from) {
      processor.isa = value;
    }
  }
  return processor;
}

std::set<std::string> names_of(const std::vector<const Kernel*>& kernels) {
  std::set<std::string> names;
  for (const Kernel* kernel : kernels) {
    names.emplace(kernel->name);
  }
  return names;
}

std::vector<const Kernel*> table() { return {all_kernels().begin(), all_kernels().end()}; }

// The table holds exactly the kernels that run on the processors of this
// architecture: a kernel left out of the table, or a flag of kernels.hpp
// set wrong for a build, fails here.
TEST(KernelTable, HoldsEveryKernelOfThisArchitecture) {
  const std::vector<Row> rows = read_rows();
  const std::vector<const Row*> own = rows_of_this_architecture(rows);
  if (own.empty()) {
    GTEST_SKIP() << "cmake/processors.txt describes no processor of this build's architecture";
  }
  std::set<std::string> run_somewhere;
  for (const Row* row : own) {
    run_somewhere.insert(row->runs.begin(), row->runs.end());
  }
  EXPECT_EQ(names_of(table()), run_somewhere);
}

// Each kernel's test of the processor and the table's order, asked of
// every processor of this architecture from its report: the kernels that
// run there and the one taken are those its row says.
TEST(KernelTable, EachProcessorOfThisArchitectureRunsAndTakesWhatItsRowSays) {
  const std::vector<Row> rows = read_rows();
  const std::vector<const Row*> own = rows_of_this_architecture(rows);
  if (own.empty()) {
    GTEST_SKIP() << "cmake/processors.txt describes no processor of this build's architecture";
  }
  const std::string no_report;
  for (const Row* row : own) {
    // Both sides name a string that outlives the processor, which holds
    // its names.
    const Processor processor = reported(row->report == "-" ? no_report : row->report);
    for (const Kernel* kernel : all_kernels()) {
      EXPECT_EQ(kernel->runs_on(processor), row->runs.contains(std::string(kernel->name)))
          << kernel->name << " on " << row->name;
    }
    EXPECT_EQ(best_kernel(processor).name, row->kernel) << row->name;
  }
}

// What this processor is held to: the row that the tests' launcher names
// (tests/launcher.sh), or else Linux's report of it, /proc/cpuinfo (Wine
// shows a Windows program this machine's), through the kernels' own tests.
struct HeldTo {
  std::optional<Row> row;
  std::string report;
};

std::optional<HeldTo> held_to() {
  if (const char* name = std::getenv("RIGANDA_PROCESSOR"); name != nullptr && *name != '\0') {
    const std::vector<Row> rows = read_rows();
    const Row* row = row_named(rows, name);
    if (row == nullptr) {
      ADD_FAILURE() << "cmake/processors.txt has no row " << name;
      return std::nullopt;
    }
    return HeldTo{*row, {}};
  }
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) {
    GTEST_LOG_(INFO) << "no processor row named and no /proc/cpuinfo on this system";
    return std::nullopt;
  }
  std::stringstream report;
  report << cpuinfo.rdbuf();
  return HeldTo{std::nullopt, report.str()};
}

// The kernels that run here are those that this processor's row says, or
// that its report says; a kernel the processor has must be in the table, or
// the tests would pass over it without a word.
TEST(KernelTable, EveryKernelThisProcessorHasRuns) {
  const std::optional<HeldTo> held = held_to();
  if (!held) {
    GTEST_SKIP() << "no processor row named and no /proc/cpuinfo on this system";
  }
  if (held->row.has_value()) {
    for (const std::string& name : held->row->runs) {
      EXPECT_NE(kernel_named(name), nullptr) << name << " is not in the table";
    }
  }
  const Processor processor = reported(held->report);
  for (const Kernel* kernel : all_kernels()) {
    const bool expected =
        held->row.has_value() ? held->row->runs.contains(std::string(kernel->name)) : kernel->runs_on(processor);
    EXPECT_EQ(runs_here(*kernel), expected) << kernel->name;
  }
}

// The program takes the kernel that this processor's row names, or the one
// that its report leads the table to.
TEST(KernelTable, TheProgramTakesTheFastestKernelThatPaysHere) {
  const std::optional<HeldTo> held = held_to();
  if (!held) {
    GTEST_SKIP() << "no processor row named and no /proc/cpuinfo on this system";
  }
  const Processor processor = reported(held->report);
  EXPECT_EQ(best_kernel().name, held->row.has_value() ? held->row->kernel : best_kernel(processor).name);
  EXPECT_TRUE(runs_here(best_kernel()));
}

} // namespace
} // namespace riganda
