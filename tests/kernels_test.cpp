// The classifiers, each against the scalar one, and the one place where the
// program picks a kernel.
#include "kernels.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace riganda {
namespace {

using namespace std::string_literals;
using testing::Bytes;

struct Classified {
  std::vector<WindowClasses> classes;
  Bytes rewritten;
  bool zeros;
};

Classified classify(const Kernel& kernel, Bytes bytes) {
  const std::size_t windows = bytes.size() / window_size;
  std::vector<std::uint64_t> delimiters(windows);
  std::vector<std::uint64_t> periods(windows);
  std::vector<std::uint64_t> zeros(windows);
  Classified result{std::vector<WindowClasses>(windows), {}, false};
  result.zeros = kernel.classify(reinterpret_cast<unsigned char*>(bytes.data()), windows,
                                 {delimiters.data(), periods.data(), zeros.data()});
  for (std::size_t w = 0; w < windows; ++w) {
    result.classes[w] = {delimiters[w], periods[w], zeros[w]};
  }
  result.rewritten = std::move(bytes);
  return result;
}

void expect_same(const Classified& got, const Classified& expected, const std::string& what) {
  ASSERT_EQ(got.classes.size(), expected.classes.size());
  for (std::size_t w = 0; w < got.classes.size(); ++w) {
    EXPECT_EQ(got.classes[w].delimiters, expected.classes[w].delimiters) << what << ", window " << w;
    EXPECT_EQ(got.classes[w].periods, expected.classes[w].periods) << what << ", window " << w;
    EXPECT_EQ(got.classes[w].zeros, expected.classes[w].zeros) << what << ", window " << w;
  }
  EXPECT_EQ(testing::escaped(got.rewritten), testing::escaped(expected.rewritten)) << what;
  EXPECT_EQ(got.zeros, expected.zeros) << what;
}

const Kernel& scalar() { return *kernel_named("scalar"); }

std::vector<const Kernel*> kernels_here() {
  std::vector<const Kernel*> here;
  for (const Kernel* kernel : all_kernels()) {
    if (kernel->runs_here()) {
      here.push_back(kernel);
    }
  }
  return here;
}

// The scalar classifier against the byte classes themselves, value by value.
TEST(ScalarClassifier, FollowsTheByteClasses) {
  for (int value = 0; value < 256; ++value) {
    Bytes window(window_size, 'x');
    window[5] = static_cast<char>(value);
    const Classified got = classify(scalar(), window);
    const bool delimiter =
        value == 0x09 || value == 0x0A || value == 0x0B || value == 0x0C || value == 0x0D || value == 0x20;
    EXPECT_EQ(got.classes[0].delimiters, delimiter ? 1U << 5 : 0U) << value;
    EXPECT_EQ(got.classes[0].periods, value == 0x2E ? 1U << 5 : 0U) << value;
    EXPECT_EQ(got.classes[0].zeros, value == 0 ? 1U << 5 : 0U) << value;
    EXPECT_EQ(got.zeros, value == 0) << value;
    EXPECT_EQ(got.rewritten[5], delimiter ? ' ' : static_cast<char>(value)) << value;
  }
}

// Every byte value in every lane of a window, on two backgrounds (word
// bytes, and delimiters), gives what the scalar classifier gives.
TEST(Classifiers, EveryByteValueInEveryLane) {
  for (const Kernel* kernel : kernels_here()) {
    for (const char background : {'w', '\n'}) {
      // One window per value, for each lane: 256 windows in one call, so that
      // a classifier's own loop over windows is run as well.
      for (std::size_t lane = 0; lane < window_size; ++lane) {
        Bytes windows(256 * window_size, background);
        for (int value = 0; value < 256; ++value) {
          windows[static_cast<std::size_t>(value) * window_size + lane] = static_cast<char>(value);
        }
        expect_same(classify(*kernel, windows), classify(scalar(), windows),
                    std::string(kernel->name) + ", lane " + std::to_string(lane));
        if (::testing::Test::HasFailure()) {
          return;
        }
      }
    }
  }
}

TEST(Classifiers, RandomWindows) {
  std::mt19937 random(7);
  const Bytes alphabet = "a.\t\n\v\f\r  \x1a\x80\xff"s;
  for (const Kernel* kernel : kernels_here()) {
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
      expect_same(classify(*kernel, bytes), classify(scalar(), bytes),
                  std::string(kernel->name) + ", round " + std::to_string(round));
    }
  }
}

// The table: the scalar one last and everywhere; names are unique and found.
TEST(KernelTable, EndsWithTheScalarKernelAndNamesEachOnce) {
  const auto kernels = all_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.back()->name, "scalar");
  EXPECT_TRUE(kernels.back()->runs_here());
  EXPECT_TRUE(kernels.back()->preferred_here());
  std::set<std::string_view> names;
  for (const Kernel* kernel : kernels) {
    EXPECT_TRUE(names.insert(kernel->name).second) << kernel->name;
    EXPECT_EQ(kernel_named(kernel->name), kernel);
  }
  EXPECT_EQ(kernel_named("no such kernel"), nullptr);
}

// Whether the test can tell the kernels of this processor by itself: every
// 64-bit ARM processor has the same, and Linux reports an x86-64
// processor's features in /proc/cpuinfo.
constexpr bool system_tells_the_kernels() {
#if defined(__aarch64__) || defined(_M_ARM64) || (defined(__x86_64__) && defined(__linux__))
  return true;
#else
  return false;
#endif
}

// What this processor has, found without the kernels' own checks: the
// kernels it runs and the one the program should take.
struct Expected {
  std::set<std::string> kernels{"scalar"};
  std::string best = "scalar";
};

std::set<std::string> split_on_commas(const std::string& list) {
  std::set<std::string> names;
  std::stringstream stream(list);
  for (std::string name; std::getline(stream, name, ',');) {
    names.insert(name);
  }
  return names;
}

// From RIGANDA_EXPECT_KERNELS and RIGANDA_EXPECT_BEST (for runs under an
// emulator or Wine, where the test cannot read the system's own report of
// the processor), or else from that report, on Linux; on 64-bit ARM, NEON.
// The program takes the first of avx2-bmi2, avx2, sse2-popcnt and sse2
// that runs here, but avx2 where PDEP is slow (AMD before family 0x19).
Expected expected_here() {
  Expected expected;
  if (const char* listed = std::getenv("RIGANDA_EXPECT_KERNELS"); listed != nullptr && *listed != '\0') {
    expected.kernels = split_on_commas(listed);
    expected.kernels.insert("scalar");
    const char* best = std::getenv("RIGANDA_EXPECT_BEST");
    expected.best = best != nullptr ? best : "";
    return expected;
  }
#if defined(__x86_64__) && defined(__linux__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  std::string vendor;
  int family = 0;
  while (std::getline(cpuinfo, line)) {
    const std::string key = line.substr(0, line.find(':'));
    const std::string value = line.find(':') == std::string::npos ? "" : line.substr(line.find(':') + 1);
    if (key.starts_with("flags") && flags.empty()) {
      std::stringstream words(value);
      for (std::string flag; words >> flag;) {
        flags.insert(flag);
      }
    } else if (key.starts_with("vendor_id") && vendor.empty()) {
      std::stringstream(value) >> vendor;
    } else if (key.starts_with("cpu family") && family == 0) {
      std::stringstream(value) >> family;
    }
  }
  const auto has = [&flags](std::initializer_list<const char*> wanted) {
    return std::ranges::all_of(wanted, [&flags](const char* flag) { return flags.contains(flag); });
  };
  expected.kernels.insert("sse2");
  expected.best = "sse2";
  if (has({"popcnt"})) {
    expected.kernels.insert("sse2-popcnt");
    expected.best = "sse2-popcnt";
  }
  if (has({"avx2", "bmi1", "popcnt"})) {
    expected.kernels.insert("avx2");
    expected.best = "avx2";
    const bool slow_pdep = (vendor == "AuthenticAMD" || vendor == "HygonGenuine") && family < 0x19;
    if (has({"bmi2"})) {
      expected.kernels.insert("avx2-bmi2");
      expected.best = slow_pdep ? "avx2" : "avx2-bmi2";
    }
  }
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  expected.kernels.insert("neon"); // every 64-bit ARM processor has it
  expected.best = "neon";
#endif
  return expected;
}

bool can_tell_the_kernels() { return system_tells_the_kernels() || std::getenv("RIGANDA_EXPECT_KERNELS") != nullptr; }

// A kernel this processor has must run, or the tests would pass over it
// without a word.
TEST(KernelTable, EveryKernelThisProcessorHasRuns) {
  if (!can_tell_the_kernels()) {
    GTEST_SKIP() << "on this system, RIGANDA_EXPECT_KERNELS names the kernels this processor has";
  }
  const Expected expected = expected_here();
  for (const Kernel* kernel : all_kernels()) {
    const std::string name(kernel->name);
    EXPECT_EQ(kernel->runs_here(), expected.kernels.contains(name)) << name;
  }
}

// The program takes the kernel this processor should take, worked out from
// what the processor reports rather than from the table's own order.
TEST(KernelTable, TheProgramTakesTheFastestKernelThatPaysHere) {
  if (!can_tell_the_kernels()) {
    GTEST_SKIP() << "on this system, RIGANDA_EXPECT_KERNELS and RIGANDA_EXPECT_BEST say what this processor has";
  }
  const Expected expected = expected_here();
  if (expected.best.empty()) {
    GTEST_SKIP() << "RIGANDA_EXPECT_BEST names the kernel the program takes on the processor emulated";
  }
  EXPECT_EQ(best_kernel().name, expected.best);
  EXPECT_TRUE(best_kernel().runs_here());
}

} // namespace
} // namespace riganda
