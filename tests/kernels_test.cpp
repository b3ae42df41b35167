// The classifiers, each against the scalar one, and the one place where the
// program picks a kernel.
#include "kernels.hpp"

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

// Each kernel of the table but the scalar one, which they are held to: a
// test of its own for each, which says so where this processor or its
// system cannot run the kernel (valgrind and qemu-user run no AVX-512).
class EachKernel : public ::testing::TestWithParam<const Kernel*> {
protected:
  void SetUp() override {
    if (!GetParam()->runs_here()) {
      GTEST_SKIP() << GetParam()->name << " does not run on this processor or under this system: its instructions, "
                   << "or the system's saving of their registers, are missing; it is tested where it runs";
    }
  }
  const Kernel& kernel() const { return *GetParam(); }
};

std::vector<const Kernel*> kernels_but_scalar() {
  std::vector<const Kernel*> kernels;
  for (const Kernel* kernel : all_kernels()) {
    if (kernel != &scalar()) {
      kernels.push_back(kernel);
    }
  }
  return kernels;
}

// A test's name from the kernel's, with '_' for the characters that
// GoogleTest does not take in a name.
std::string test_name_of(const ::testing::TestParamInfo<const Kernel*>& info) {
  std::string name(info.param->name);
  std::ranges::replace(name, '-', '_');
  return name;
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
  EXPECT_TRUE(kernels.back()->runs_here());
  EXPECT_TRUE(kernels.back()->preferred_here());
  std::set<std::string_view> names;
  for (const Kernel* kernel : kernels) {
    EXPECT_TRUE(names.insert(kernel->name).second) << kernel->name;
    EXPECT_EQ(kernel_named(kernel->name), kernel);
  }
  EXPECT_EQ(kernel_named("no such kernel"), nullptr);
}

// The architecture this build is for, by the compiler's own names for it
// (Debian's name beside each), apart from the flags in kernels.hpp that
// decide what the build holds: the tests below take what each architecture
// must hold from here, so that a flag set wrong, or a kernel missing from
// the table, fails them.
enum class Architecture {
  x86_64,           // amd64 (and Windows on x86-64)
  x86_32,           // i386
  arm64,            // arm64: little-endian 64-bit ARM
  arm32_hard_float, // armhf, built with GCC
  arm32,            // armel, and armhf built with clang, which leaves NEON out
  power_z_mips,     // ppc64el, s390x, mips64el
  riscv64,          // riscv64
  other,            // none that the checks build
};

constexpr Architecture this_architecture =
#if defined(__x86_64__)
    Architecture::x86_64;
#elif defined(__i386__)
    Architecture::x86_32;
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
    Architecture::arm64;
#elif defined(__arm__) && defined(__ARM_PCS_VFP) && !defined(__clang__)
    Architecture::arm32_hard_float;
#elif defined(__arm__)
    Architecture::arm32;
#elif defined(__powerpc64__) || defined(__s390x__) || defined(__mips64)
    Architecture::power_z_mips;
#elif defined(__riscv) && __riscv_xlen == 64
    Architecture::riscv64;
#else
    Architecture::other;
#endif

// Every kernel that a build for the architecture holds, whether this
// processor runs it or not: the vector kernels of its instruction sets, the
// swar kernel on every 64-bit one, and the scalar kernel everywhere.
std::set<std::string> kernels_built_for(Architecture architecture) {
  switch (architecture) {
  case Architecture::x86_64:
    return {"avx512-vbmi2", "avx2-bmi2", "avx2", "sse2-popcnt", "sse2", "swar", "scalar"};
  case Architecture::x86_32:
    return {"sse2-popcnt", "sse2", "scalar"};
  case Architecture::arm64:
    return {"neon", "swar", "scalar"};
  case Architecture::arm32_hard_float:
    return {"neon", "scalar"};
  case Architecture::power_z_mips:
  case Architecture::riscv64:
    return {"swar", "scalar"};
  case Architecture::arm32:
  case Architecture::other:
    break;
  }
  return {"scalar"};
}

// The table holds exactly the kernels of this architecture.
TEST(KernelTable, HoldsEveryKernelOfThisArchitecture) {
  if (this_architecture == Architecture::other) {
    GTEST_SKIP() << "an architecture that no check builds";
  }
  std::set<std::string> held;
  for (const Kernel* kernel : all_kernels()) {
    held.emplace(kernel->name);
  }
  EXPECT_EQ(held, kernels_built_for(this_architecture));
}

// The one statement of which kernels a processor runs and which of them the
// program takes. On x86 and 32-bit ARM with hardware floating point it is
// made from the processor's report as Linux gives it in /proc/cpuinfo,
// apart from the kernels' own checks; the checks that run the tests under
// an emulator or Wine hand that report over rather than saying which
// kernels to expect.
struct Expected {
  std::set<std::string> kernels{"scalar"};
  std::string best = "scalar";
};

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

// x86-64: SSE2 and swar always; POPCNT adds sse2-popcnt; AVX2 with BMI1 and
// POPCNT adds avx2, and BMI2 avx2-bmi2; AVX-512 F, CD, BW, VBMI, VBMI2,
// BITALG and VPOPCNTDQ with them add avx512-vbmi2. The program takes the last of these it has, but avx2
// where PDEP is slow: AMD's designs (and Hygon's) before family 0x19, none
// of which has AVX-512. Linux reports the AVX-512 flags only where it saves
// their registers.
Expected expected_on_x86_64(const ProcessorReport& report) {
  const auto has = [&report](std::initializer_list<const char*> wanted) {
    return std::ranges::all_of(wanted, [&report](const char* flag) { return report.flags.contains(flag); });
  };
  Expected expected{{"scalar", "swar", "sse2"}, "sse2"};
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
      if (has({"avx512f", "avx512cd", "avx512bw", "avx512vbmi", "avx512_vbmi2", "avx512_bitalg", "avx512_vpopcntdq"})) {
        expected.kernels.insert("avx512-vbmi2");
        expected.best = "avx512-vbmi2";
      }
    }
  }
  return expected;
}

// 32-bit x86: SSE2 adds sse2, and POPCNT with it sse2-popcnt, which the
// program takes where it runs.
Expected expected_on_x86_32(const ProcessorReport& report) {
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

// 32-bit ARM with hardware floating point: NEON adds neon, which the
// program takes; a report without features (qemu-user shows its own
// machine's) tells nothing. Linux names NEON "neon", and a 64-bit ARM
// kernel may show its own name for it, "asimd", to a 32-bit program.
std::optional<Expected> expected_on_arm32_hard_float(const ProcessorReport& report) {
  if (report.flags.empty()) {
    return std::nullopt;
  }
  if (report.flags.contains("neon") || report.flags.contains("asimd")) {
    return Expected{{"scalar", "neon"}, "neon"};
  }
  return Expected{};
}

// What a processor of this architecture should have, from its report where
// that matters.
std::optional<Expected> expected_from(const ProcessorReport& report) {
  switch (this_architecture) {
  case Architecture::x86_64:
    return expected_on_x86_64(report);
  case Architecture::x86_32:
    return expected_on_x86_32(report);
  case Architecture::arm32_hard_float:
    return expected_on_arm32_hard_float(report);
  default:
    return std::nullopt;
  }
}

// What this processor should have, or nothing where the test cannot tell:
// on x86 and 32-bit ARM with hardware floating point from RIGANDA_CPUINFO
// (a report in /proc/cpuinfo's form, for tests under an emulator or Wine;
// the cross toolchain files give the report of the processor they emulate)
// or else from /proc/cpuinfo; on little-endian 64-bit ARM, NEON, which
// every such processor has; on 64-bit POWER, IBM Z and MIPS the swar
// kernel, which runs on any 64-bit processor and pays there; on RISC-V the
// scalar kernel, though swar runs; elsewhere the scalar kernel alone.
std::optional<Expected> expected_here() {
  switch (this_architecture) {
  case Architecture::x86_64:
  case Architecture::x86_32:
  case Architecture::arm32_hard_float: {
    if (const char* given = std::getenv("RIGANDA_CPUINFO"); given != nullptr && *given != '\0') {
      std::stringstream report(given);
      return expected_from(report_of(report));
    }
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (!cpuinfo) {
      return std::nullopt;
    }
    return expected_from(report_of(cpuinfo));
  }
  case Architecture::arm64:
    return Expected{{"scalar", "swar", "neon"}, "neon"};
  case Architecture::power_z_mips:
    return Expected{{"scalar", "swar"}, "swar"};
  case Architecture::riscv64:
    return Expected{{"scalar", "swar"}, "scalar"};
  case Architecture::arm32:
    return Expected{};
  case Architecture::other:
    break;
  }
  return std::nullopt;
}

// A kernel this processor has must be in the table and run, or the tests
// would pass over it without a word.
TEST(KernelTable, EveryKernelThisProcessorHasRuns) {
  const std::optional<Expected> expected = expected_here();
  if (!expected) {
    GTEST_SKIP() << "on this system, RIGANDA_CPUINFO gives the processor's report";
  }
  for (const std::string& name : expected->kernels) {
    const Kernel* kernel = kernel_named(name);
    ASSERT_NE(kernel, nullptr) << name << " is not in the table";
    EXPECT_TRUE(kernel->runs_here()) << name;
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
