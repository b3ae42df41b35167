// What the kernels' tests of the processor read: who made it, its family,
// and what it has, either as the processor and the system say it here
// (`this_processor`) or as Linux's report in /proc/cpuinfo names it.
//
// Each kernel states its test once, over a Processor (kernels.hpp), and
// the program asks it of this one. The tests ask the same test of every
// processor that cmake/processors.txt describes, from its report, and hold
// the answers to the kernels that its row says run and are taken there:
// the rule is written in the kernel's file alone, and the expectations
// come from what each processor is, not from a copy of the rule.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace riganda {

// Where the processor and the system state what it has, 32 or 64 bits
// each: CPUID's registers on x86, with the register state that the system
// saves (XCR0), and Linux's auxiliary vector elsewhere. Zero where a set
// means nothing.
enum class FeatureSet : std::uint8_t {
  cpuid_1_ecx,
  cpuid_1_edx,
  cpuid_7_ebx,
  cpuid_7_ecx,
  cpuid_7_edx,
  saved_state, // XCR0: the registers that the system saves on a switch
  hwcap,       // AT_HWCAP
  hwcap2,      // AT_HWCAP2
  count,
};

// One thing a kernel needs: its name in Linux's report (the "flags" or
// "Features" of /proc/cpuinfo), and the bits of a set that say it here.
// A nameless one is a condition that Linux's report does not name because
// the report shows only what holds (a register state the system saves).
struct Feature {
  std::string_view name;
  FeatureSet set;
  std::uint64_t bits;
};

// The longest vendor name, x86's twelve bytes of CPUID leaf 0.
inline constexpr std::size_t vendor_size = 12;

struct Processor {
  // x86's vendor ("GenuineIntel", "AuthenticAMD") and family, as Linux's
  // report has them in "vendor_id" and "cpu family"; empty and 0 elsewhere.
  std::array<char, vendor_size> vendor{};
  unsigned family = 0;
  // From this processor: the sets that say what it has.
  std::array<std::uint64_t, static_cast<std::size_t>(FeatureSet::count)> sets{};
  // From a report: true, and its list of names (its first "flags" or
  // "Features" line), which then stand in for the sets; on RISC-V its
  // first "isa" line ("rv64imafdcv_zicsr..."), whose single letters before
  // the first underscore name the extensions of one letter.
  bool reported = false;
  std::string_view names;
  std::string_view isa;
};

// RISC-V's report: "rv", the word size's two digits, then the letters.
inline constexpr std::size_t isa_letters_from = 4;

// The processor this program runs on, as it and the system say.
Processor this_processor();

// Whether the processor has the feature: its bits here, or its name among
// the report's names.
inline bool has(const Processor& processor, const Feature& feature) {
  if (!processor.reported) {
    const std::uint64_t set = processor.sets[static_cast<std::size_t>(feature.set)];
    return (set & feature.bits) == feature.bits;
  }
  if (feature.name.empty()) {
    return true;
  }
  if (feature.name.size() == 1 && processor.isa.size() > isa_letters_from) {
    const std::string_view letters(processor.isa.data() + isa_letters_from,
                                   std::min(processor.isa.find('_'), processor.isa.size()) - isa_letters_from);
    return letters.find(feature.name.front()) != std::string_view::npos;
  }
  // Name by name, with no call that may throw: the program loads the C
  // library alone, whatever it is built for.
  const std::string_view names = processor.names;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find(' ', at), names.size());
    if (std::string_view(names.data() + at, end - at) == feature.name) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// Whether the processor's vendor is the one named.
inline bool made_by(const Processor& processor, std::string_view vendor) {
  const auto* const end = std::ranges::find(processor.vendor, '\0');
  return std::string_view(processor.vendor.data(), end) == vendor;
}

// The x86 features that more than one kernel tests, with their CPUID bits.
namespace x86 {
inline constexpr Feature sse2{"sse2", FeatureSet::cpuid_1_edx, 1U << 26};
inline constexpr Feature popcnt{"popcnt", FeatureSet::cpuid_1_ecx, 1U << 23};
inline constexpr Feature bmi1{"bmi1", FeatureSet::cpuid_7_ebx, 1U << 3};
inline constexpr Feature bmi2{"bmi2", FeatureSet::cpuid_7_ebx, 1U << 8}; // PDEP
// The system saves the SSE and AVX registers (XCR0's bits 1 and 2): the
// AVX kernels' registers survive a switch to another thread.
inline constexpr Feature avx_state{"", FeatureSet::saved_state, 0x6};
} // namespace x86

} // namespace riganda
