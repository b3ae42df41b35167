#include "processor.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#if defined(__linux__)
#include <sys/auxv.h>
#endif

namespace riganda {

namespace {

void put(Processor& processor, FeatureSet set, std::uint64_t bits) {
  processor.sets[static_cast<std::size_t>(set)] = bits;
}

#if defined(__x86_64__) || defined(__i386__)
// CPUID's leaves 0, 1 and 7 and, where the system says it sets it (OSXSAVE,
// leaf 1's ECX bit 27), the register state that it saves.
void read_cpuid(Processor& processor) {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) {
    return;
  }
  const unsigned highest = eax;
  // The vendor's twelve bytes stand in EBX, EDX and ECX, in that order.
  std::memcpy(processor.vendor.data(), &ebx, 4);
  std::memcpy(processor.vendor.data() + 4, &edx, 4);
  std::memcpy(processor.vendor.data() + 8, &ecx, 4);
  __cpuid(1, eax, ebx, ecx, edx);
  // The extended family adds to the base family only where that is 0x0F.
  const unsigned base_family = (eax >> 8) & 0x0F;
  processor.family = base_family == 0x0F ? base_family + ((eax >> 20) & 0xFF) : base_family;
  put(processor, FeatureSet::cpuid_1_ecx, ecx);
  put(processor, FeatureSet::cpuid_1_edx, edx);
  constexpr unsigned osxsave = 1U << 27;
  if ((ecx & osxsave) != 0) {
    unsigned low = 0;
    unsigned high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    put(processor, FeatureSet::saved_state, (static_cast<std::uint64_t>(high) << 32) | low);
  }
  if (highest >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    put(processor, FeatureSet::cpuid_7_ebx, ebx);
    put(processor, FeatureSet::cpuid_7_ecx, ecx);
    put(processor, FeatureSet::cpuid_7_edx, edx);
  }
}
#endif

} // namespace

Processor this_processor() {
  Processor processor;
#if defined(__x86_64__) || defined(__i386__)
  read_cpuid(processor);
#endif
#if defined(__linux__)
  put(processor, FeatureSet::hwcap, getauxval(AT_HWCAP));
  put(processor, FeatureSet::hwcap2, getauxval(AT_HWCAP2));
#endif
  return processor;
}

} // namespace riganda
