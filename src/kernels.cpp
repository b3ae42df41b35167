#include "kernels.hpp"

#include <algorithm>
#include <array>

namespace riganda {

// Defined in kernel_*.cpp, each with its classifier.
extern const Kernel scalar_kernel;
#if RIGANDA_X86_64_KERNELS
extern const Kernel avx512_vbmi2_kernel;
extern const Kernel avx2_kernel;
extern const Kernel avx2_bmi2_kernel;
#endif
#if RIGANDA_SSE2_KERNELS
extern const Kernel sse2_popcnt_kernel;
extern const Kernel sse2_kernel;
#endif
#if RIGANDA_ARM64_KERNELS
extern const Kernel neon_sve2_kernel;
#endif
#if RIGANDA_NEON_KERNELS
extern const Kernel neon_kernel;
#endif
#if RIGANDA_VSX_KERNELS
extern const Kernel vsx_kernel;
#endif
#if RIGANDA_ZVECTOR_KERNELS
extern const Kernel zvector_kernel;
#endif
#if RIGANDA_RVV_KERNELS
extern const Kernel rvv_kernel;
#endif
#if RIGANDA_SWAR_KERNELS
extern const Kernel swar_kernel;
#endif

namespace {

// Fastest first: the first that runs here is the one the program uses.
constexpr std::array kernel_table {
#if RIGANDA_X86_64_KERNELS
  &avx512_vbmi2_kernel, &avx2_bmi2_kernel, &avx2_kernel,
#endif
#if RIGANDA_SSE2_KERNELS
      &sse2_popcnt_kernel, &sse2_kernel,
#endif
#if RIGANDA_ARM64_KERNELS
      &neon_sve2_kernel,
#endif
#if RIGANDA_NEON_KERNELS
      &neon_kernel,
#endif
#if RIGANDA_VSX_KERNELS
      &vsx_kernel,
#endif
#if RIGANDA_ZVECTOR_KERNELS
      &zvector_kernel,
#endif
#if RIGANDA_RVV_KERNELS
      &rvv_kernel,
#endif
#if RIGANDA_SWAR_KERNELS
      &swar_kernel,
#endif
      &scalar_kernel,
};

} // namespace

std::span<const Kernel* const> all_kernels() { return kernel_table; }

// The scalar kernel, last, runs everywhere and is always preferred: the
// search ends there at the latest.
static_assert(kernel_table.back() == &scalar_kernel);

const Kernel& best_kernel(const Processor& processor) {
  return **std::ranges::find_if(kernel_table, [&processor](const Kernel* kernel) {
    return kernel->runs_on(processor) && kernel->preferred_on(processor);
  });
}

const Kernel* kernel_named(std::string_view name) {
  const auto* found = std::ranges::find_if(kernel_table, [name](const Kernel* kernel) { return kernel->name == name; });
  return found != kernel_table.end() ? *found : nullptr;
}

} // namespace riganda
