// The processor kernels of the bulk layout, and the one place where the
// program picks one.
//
// A kernel is a classifier written for one instruction set, together with
// the bulk layout (bulk_layout.hpp) compiled for that instruction set. Each
// lives in a file of its own (kernel_scalar.cpp, kernel_swar.cpp,
// kernel_sse2.cpp, kernel_avx2.cpp, kernel_avx512.cpp, kernel_neon.cpp,
// kernel_vsx.cpp, kernel_zvector.cpp, kernel_rvv.cpp), which holds its
// test of the processor too; adding one is that file, its entry in the
// table in kernels.cpp, its line in the build and the rows of the
// processors that test it (docs/architecture.md, "Adding a kernel"). The
// build compiles every kernel file for every processor; which of them hold
// a kernel is decided here alone.
#pragma once

#include "line_composer.hpp"
#include "processor.hpp"
#include "word_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The kernels this build holds besides the scalar one, by the processor it
// is compiled for: each kernel file compiles to nothing where its flag is 0,
// and the table in kernels.cpp lists exactly those whose flag is 1. The
// kernels need GCC's <cpuid.h>, inline assembly and target attributes, which
// GCC and clang have: no other compiler is asked about here.
//
// AVX2 and AVX-512: x86-64 alone.
#if defined(__x86_64__)
#define RIGANDA_X86_64_KERNELS 1
#else
#define RIGANDA_X86_64_KERNELS 0
#endif
// SSE2: every x86-64 processor has it; on 32-bit x86, whose Debian baseline
// does not, its functions alone are compiled for it, and CPUID says at run
// time whether they run.
#if RIGANDA_X86_64_KERNELS || defined(__i386__)
#define RIGANDA_SSE2_KERNELS 1
#else
#define RIGANDA_SSE2_KERNELS 0
#endif
// NEON's masks are read out of a vector as one 64-bit number, which puts
// byte i at bit i on a little-endian processor only; big-endian ARM takes
// the scalar kernel. Every 64-bit ARM processor has NEON.
#if defined(__aarch64__) && !defined(__AARCH64EB__)
#define RIGANDA_ARM64_KERNELS 1
#else
#define RIGANDA_ARM64_KERNELS 0
#endif
// 32-bit ARM from ARMv7 on, with hardware floating point (Debian's armhf):
// its baseline does not promise NEON, so the NEON kernel's functions alone
// are compiled for it, and Linux's auxiliary vector says at run time whether
// the processor has it. ARMv5 (armel) has neither NEON nor unaligned loads.
// GCC alone: clang compiles NEON for a whole program or not at all (its
// arm_neon.h refuses a build without it, and it honours no NEON pragma), so
// built with clang the program keeps the scalar kernel, and configuring
// says so (CMakeLists.txt).
#if defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7 && defined(__ARM_FP) && defined(__ARMEL__) &&           \
    defined(__linux__) && !defined(__clang__)
#define RIGANDA_ARM32_KERNELS 1
#else
#define RIGANDA_ARM32_KERNELS 0
#endif
#if RIGANDA_ARM64_KERNELS || RIGANDA_ARM32_KERNELS
#define RIGANDA_NEON_KERNELS 1
#else
#define RIGANDA_NEON_KERNELS 0
#endif
// VSX, on 64-bit little-endian POWER: Debian's ppc64el baseline (POWER8)
// has it. The classifier's masks put byte i at bit i on a little-endian
// processor only; big-endian POWER keeps the swar kernel.
#if defined(__powerpc64__) && defined(__LITTLE_ENDIAN__) && defined(__VSX__) && defined(__POWER8_VECTOR__)
#define RIGANDA_VSX_KERNELS 1
#else
#define RIGANDA_VSX_KERNELS 0
#endif
// The vector facility of IBM Z, from the z13 on: Debian's s390x baseline
// (the z196) does not have it, so the classifier alone is compiled for it,
// and Linux's auxiliary vector says at run time whether the processor has
// it. GCC alone: its target attribute compiles one function for the z13,
// with the language extension of vecintrin.h, which CMakeLists.txt turns on
// (-mzvector) for kernel_zvector.cpp; no check builds IBM Z with clang.
#if defined(__s390x__) && defined(__linux__) && !defined(__clang__)
#define RIGANDA_ZVECTOR_KERNELS 1
#else
#define RIGANDA_ZVECTOR_KERNELS 0
#endif
// RISC-V's vector extension (V): 64-bit RISC-V Linux, where the build
// compiles kernel_rvv.cpp with a compiler that has RVV's intrinsics and
// says so with RIGANDA_RVV_BUILD (CMakeLists.txt): GCC 12 has none. The
// baseline (RV64GC) does not promise V, so the kernel's functions alone are
// compiled for it, and Linux's auxiliary vector says at run time whether
// the processor has it.
#if defined(__riscv) && __riscv_xlen == 64 && defined(__linux__) && defined(RIGANDA_RVV_BUILD)
#define RIGANDA_RVV_KERNELS 1
#else
#define RIGANDA_RVV_KERNELS 0
#endif
// SWAR, eight bytes in a 64-bit number: every 64-bit processor, so that the
// tests run it on every 64-bit build, this machine's included. It is taken
// only where it pays (kernel_swar.cpp); the 32-bit processors would do every
// 64-bit operation in two or more.
#if __SIZEOF_POINTER__ == 8
#define RIGANDA_SWAR_KERNELS 1
#else
#define RIGANDA_SWAR_KERNELS 0
#endif

namespace riganda {

// Bytes classified together: one bit each in a 64-bit mask.
inline constexpr std::size_t window_size = 64;

// Three classes of the 64 bytes of a window; bit i stands for byte i.
struct WindowClasses {
  std::uint64_t delimiters;
  std::uint64_t full_stops;
  std::uint64_t zeros; // zero bytes
};

// Where a classifier puts the classes of consecutive windows: one array per
// class, entry w for window w, so that each step of the layout finds a
// window's masks beside those of the window before, and loops over them
// as over any array. Each classifier works through a copy of its own, so
// that the compiler cannot take the stores through one array to move the
// pointers to the others: the pointers then stay in registers.
struct ClassMasks {
  std::uint64_t* delimiters;
  std::uint64_t* full_stops;
  std::uint64_t* zeros;
};

// Classifies `windows` windows of 64 bytes from `bytes` into `out`, and
// replaces every delimiter byte with the word separator in place, so that
// a word and the delimiter after it can be copied out as they stand. True
// when the windows hold a zero byte; the zero-byte masks are written only
// then, since text seldom has one.
using Classifier = bool (*)(unsigned char* bytes, std::size_t windows, const ClassMasks& out);

// The vector classifiers ask whether the windows hold a zero byte at all
// through their smallest byte (one running minimum), and the swar one
// through the bytes below 0x01: both find the byte that ends a word's text
// only because it is the smallest value there is.
static_assert(text_end == 0, "the classifiers' test for a zero byte finds the smallest byte value");

// Lays out, many words at a time, what the reader holds from its position
// on, up to the last point where the word-by-word path can carry on
// (bulk_layout.hpp).
using BulkLayout = void (*)(WordReader& reader, LineComposer& composer);

// A kernel's two questions about a processor are asked of this one by the
// program, and of every processor that cmake/processors.txt describes by
// the tests, which hold the answers to the kernels its row names.
struct Kernel {
  std::string_view name;
  // The processor and its system can run it: every kernel that runs here
  // is tested here.
  bool (*runs_on)(const Processor& processor);
  // Where it runs, it is the one to take: false where an instruction it
  // relies on is slow on that processor, or where it is not known to pay.
  bool (*preferred_on)(const Processor& processor);
  Classifier classify;
  BulkLayout lay_out;
};

// Every kernel this build holds, fastest first; the last, the scalar
// reference, runs everywhere and is taken where no other is.
std::span<const Kernel* const> all_kernels();

// The first kernel of the table that runs on the processor and is
// preferred there.
const Kernel& best_kernel(const Processor& processor);

// The program's kernel: the best for this processor, worked out anew on
// each call (the entry routine makes one).
inline const Kernel& best_kernel() { return best_kernel(this_processor()); }

inline bool runs_here(const Kernel& kernel) { return kernel.runs_on(this_processor()); }

// For a kernel that runs on every processor its file is built for, or
// that is the one to take wherever it runs.
inline bool always(const Processor& /*processor*/) { return true; }

// The kernel of that name, or null: for the tests and the benchmarks, which
// force one. The program itself has no way to choose.
const Kernel* kernel_named(std::string_view name);

} // namespace riganda
