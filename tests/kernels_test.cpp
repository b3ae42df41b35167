// The classifiers, each against the scalar one, and the one place where the
// program picks a kernel.
#include "kernels.hpp"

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

struct Classified {
  std::vector<WindowClasses> classes;
  Bytes rewritten;
  bool zeros;
};

// What stands in the masks before the classifier writes them: a mask that
// it leaves unwritten shows as this.
constexpr std::uint64_t unwritten = 0xA5A5A5A5A5A5A5A5;

Classified classify(const Kernel& kernel, Bytes bytes) {
  const std::size_t windows = bytes.size() / window_size;
  std::vector<std::uint64_t> delimiters(windows, unwritten);
  std::vector<std::uint64_t> periods(windows, unwritten);
  std::vector<std::uint64_t> zeros(windows, unwritten);
  Classified result{std::vector<WindowClasses>(windows), {}, false};
  result.zeros = kernel.classify(reinterpret_cast<unsigned char*>(bytes.data()), windows,
                                 {delimiters.data(), periods.data(), zeros.data()});
  for (std::size_t w = 0; w < windows; ++w) {
    result.classes[w] = {delimiters[w], periods[w], zeros[w]};
  }
  result.rewritten = std::move(bytes);
  return result;
}

// The zero-byte masks count only where the windows hold a zero byte: a
// classifier need not write them otherwise.
void expect_same(const Classified& got, const Classified& expected, const std::string& what) {
  ASSERT_EQ(got.classes.size(), expected.classes.size());
  ASSERT_EQ(got.zeros, expected.zeros) << what;
  for (std::size_t w = 0; w < got.classes.size(); ++w) {
    EXPECT_EQ(got.classes[w].delimiters, expected.classes[w].delimiters) << what << ", window " << w;
    EXPECT_EQ(got.classes[w].periods, expected.classes[w].periods) << what << ", window " << w;
    if (expected.zeros) {
      EXPECT_EQ(got.classes[w].zeros, expected.classes[w].zeros) << what << ", window " << w;
    }
  }
  EXPECT_EQ(testing::escaped(got.rewritten), testing::escaped(expected.rewritten)) << what;
}

const Kernel& scalar() { return *kernel_named("scalar"); }

// The kernels this processor runs besides the scalar one, which they are
// held to.
std::vector<const Kernel*> vector_kernels_here() {
  std::vector<const Kernel*> here;
  for (const Kernel* kernel : all_kernels()) {
    if (kernel->runs_here() && kernel != &scalar()) {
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
  if (vector_kernels_here().empty()) {
    GTEST_SKIP() << "this processor runs the scalar kernel alone: nothing to hold to it";
  }
  for (const Kernel* kernel : vector_kernels_here()) {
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
  if (vector_kernels_here().empty()) {
    GTEST_SKIP() << "this processor runs the scalar kernel alone: nothing to hold to it";
  }
  for (const Kernel* kernel : vector_kernels_here()) {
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

// The one statement of which kernels a processor runs and which of them the
// program takes, made from the processor's report as Linux gives it in
// /proc/cpuinfo, apart from the kernels' own checks; the checks that run
// the tests under an emulator or Wine hand that report over rather than
// saying which kernels to expect.
struct Expected {
  std::set<std::string> kernels{"scalar"};
  std::string best = "scalar";
};

// Only x86 processors and 32-bit ARM ones are told apart by their report:
// elsewhere the kernels follow from the build alone, and these would be
// unused.
#if RIGANDA_SSE2_KERNELS || RIGANDA_ARM32_KERNELS
// The first processor's vendor, family and flags (x86's "flags", ARM's
// "Features").
struct ProcessorReport {
  std::string vendor;
  int family = 0;
  std::set<std::string> flags;
};

ProcessorReport report_of(std::istream& cpuinfo) {
  ProcessorReport report;
  for (std::string line; std::getline(cpuinfo, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string key = line.substr(0, colon);
    std::stringstream value(line.substr(colon + 1));
    if ((key.starts_with("flags") || key.starts_with("Features")) && report.flags.empty()) {
      for (std::string flag; value >> flag;) {
        report.flags.insert(flag);
      }
    } else if (key.starts_with("vendor_id") && report.vendor.empty()) {
      value >> report.vendor;
    } else if (key.starts_with("cpu family") && report.family == 0) {
      value >> report.family;
    }
  }
  return report;
}
#endif

#if RIGANDA_X86_64_KERNELS
// x86-64: SSE2 always; POPCNT adds sse2-popcnt; AVX2 with BMI1 and POPCNT
// adds avx2, and BMI2 avx2-bmi2. The program takes the last of these it
// has, but avx2 where PDEP is slow: AMD's designs (and Hygon's) before
// family 0x19. A processor with AVX-512 is no different.
Expected expected_on_x86_64(const ProcessorReport& report) {
  const auto has = [&report](std::initializer_list<const char*> wanted) {
    return std::ranges::all_of(wanted, [&report](const char* flag) { return report.flags.contains(flag); });
  };
  Expected expected{{"scalar", "sse2"}, "sse2"};
  if (has({"popcnt"})) {
    expected.kernels.insert("sse2-popcnt");
    expected.best = "sse2-popcnt";
  }
  if (has({"avx2", "bmi1", "popcnt"})) {
    expected.kernels.insert("avx2");
    expected.best = "avx2";
    const bool slow_pdep = (report.vendor == "AuthenticAMD" || report.vendor == "HygonGenuine") && report.family < 0x19;
    if (has({"bmi2"})) {
      expected.kernels.insert("avx2-bmi2");
      expected.best = slow_pdep ? "avx2" : "avx2-bmi2";
    }
  }
  return expected;
}
#endif

#if RIGANDA_SSE2_KERNELS && !RIGANDA_X86_64_KERNELS
// 32-bit x86: SSE2 adds sse2, and POPCNT with it sse2-popcnt, which the
// program takes where it runs.
Expected expected_on_i386(const ProcessorReport& report) {
  Expected expected;
  if (report.flags.contains("sse2")) {
    expected.kernels.insert("sse2");
    expected.best = "sse2";
    if (report.flags.contains("popcnt")) {
      expected.kernels.insert("sse2-popcnt");
      expected.best = "sse2-popcnt";
    }
  }
  return expected;
}
#endif

#if RIGANDA_ARM32_KERNELS
// 32-bit ARM: NEON adds neon, which the program takes; a report without
// features (qemu-user shows its own machine's) tells nothing. Linux names
// NEON "neon", and a 64-bit ARM kernel may show its own name for it,
// "asimd", to a 32-bit program.
std::optional<Expected> expected_on_arm32(const ProcessorReport& report) {
  if (report.flags.empty()) {
    return std::nullopt;
  }
  if (report.flags.contains("neon") || report.flags.contains("asimd")) {
    return Expected{{"scalar", "neon"}, "neon"};
  }
  return Expected{};
}
#endif

#if RIGANDA_SSE2_KERNELS || RIGANDA_ARM32_KERNELS
// The kernels that this build's processor should have from its report.
std::optional<Expected> expected_from(const ProcessorReport& report) {
#if RIGANDA_X86_64_KERNELS
  return expected_on_x86_64(report);
#elif RIGANDA_SSE2_KERNELS
  return expected_on_i386(report);
#else
  return expected_on_arm32(report);
#endif
}
#endif

// What this processor should have, or nothing where the test cannot tell:
// on x86 and 32-bit ARM from RIGANDA_CPUINFO (a report in /proc/cpuinfo's
// form, for a run under an emulator or Wine; the cross toolchain files give
// the report of the processor they emulate) or else from /proc/cpuinfo; on
// little-endian 64-bit ARM, NEON, which every such processor has; on 64-bit
// POWER, IBM Z and MIPS, the word-at-a-time kernel, which runs on any of
// them; elsewhere the scalar kernel alone.
std::optional<Expected> expected_here() {
#if RIGANDA_SSE2_KERNELS || RIGANDA_ARM32_KERNELS
  if (const char* given = std::getenv("RIGANDA_CPUINFO"); given != nullptr && *given != '\0') {
    std::stringstream report(given);
    return expected_from(report_of(report));
  }
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) {
    return std::nullopt;
  }
  return expected_from(report_of(cpuinfo));
#elif RIGANDA_ARM64_KERNELS
  return Expected{{"scalar", "neon"}, "neon"};
#elif RIGANDA_SWAR_KERNELS
  return Expected{{"scalar", "swar"}, "swar"};
#else
  return Expected{};
#endif
}

// A kernel this processor has must run, or the tests would pass over it
// without a word.
TEST(KernelTable, EveryKernelThisProcessorHasRuns) {
  const std::optional<Expected> expected = expected_here();
  if (!expected) {
    GTEST_SKIP() << "on this system, RIGANDA_CPUINFO gives the processor's report";
  }
  for (const Kernel* kernel : all_kernels()) {
    const std::string name(kernel->name);
    EXPECT_EQ(kernel->runs_here(), expected->kernels.contains(name)) << name;
  }
}

// The program takes the kernel this processor should take, worked out from
// what the processor reports rather than from the table's own order.
TEST(KernelTable, TheProgramTakesTheFastestKernelThatPaysHere) {
  const std::optional<Expected> expected = expected_here();
  if (!expected) {
    GTEST_SKIP() << "on this system, RIGANDA_CPUINFO gives the processor's report";
  }
  EXPECT_EQ(best_kernel().name, expected->best);
  EXPECT_TRUE(best_kernel().runs_here());
}

} // namespace
} // namespace riganda
