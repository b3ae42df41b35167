// The RVV kernel: RISC-V's vector extension (V 1.0), a window at a time in
// one group of four vector registers. Debian's riscv64 baseline (RV64GC)
// has no vector unit, so only this file's kernel functions are compiled for
// it (a target attribute), the rest of the program keeps the baseline, and
// the kernel is taken where Linux's auxiliary vector says the processor
// has V.
//
// GCC 12 has no RVV intrinsics, so this one file is compiled with clang
// (CMakeLists.txt), whose target attribute compiles a function for V
// alone. It holds the kernel only where kernels.hpp says so.
//
// V guarantees vector registers of 128 bits or more, so a group of four
// (LMUL 4) holds a window whatever the processor's length: the vector
// length is set to a window's 64 bytes once, before the loop. The comparisons give
// masks, one bit per byte, which VSM stores as they stand: bit i of the
// mask register is bit i of the 64-bit mask, on a little-endian processor,
// as every RISC-V one running Linux is.
#include "bulk_layout.hpp"

#if RIGANDA_RVV_KERNELS // compiled to nothing for other processors (kernels.hpp)

#include <bit>
#include <riscv_vector.h>

namespace riganda {

namespace {

static_assert(std::endian::native == std::endian::little);

// The delimiters are a range of control bytes and the space
// (byte_classes.hpp): a byte less `first_control` that is at most
// `control_span` (unsigned, so that a byte below the range wraps above it)
// is a control delimiter. Worked through all 256 values, so that a change to
// the delimiter list that the test does not fit stops the build.
inline constexpr unsigned char control_span = past_controls - first_control - 1;

constexpr bool delimiter_by_range(unsigned char byte) {
  return static_cast<unsigned char>(byte - first_control) <= control_span || byte == space;
}

static_assert(finds_the_delimiters(delimiter_by_range), "the RVV delimiter test must match the delimiter list");

// A mask register's first 64 bits, as VSM stores them, into a 64-bit mask.
[[gnu::target("arch=+v"), gnu::always_inline]] inline void store_mask(std::uint64_t& mask, vbool2_t bits,
                                                                      std::size_t length) {
  __riscv_vsm_v_b2(reinterpret_cast<std::uint8_t*>(&mask), bits, length);
}

[[gnu::target("arch=+v")]] bool classify_rvv(unsigned char* bytes, std::size_t windows, const ClassMasks& masks) {
  const ClassMasks out = masks; // a copy of its own (ClassMasks says why)
  const std::size_t length = __riscv_vsetvl_e8m4(window_size);
  // The smallest byte seen: zero bytes are rare in text, so their masks
  // are made only when there are some.
  vuint8m4_t smallest = __riscv_vmv_v_x_u8m4(0xFF, length);
  for (std::size_t w = 0; w < windows; ++w) {
    unsigned char* const window = bytes + w * window_size;
    const vuint8m4_t v = __riscv_vle8_v_u8m4(window, length);
    const vbool2_t controls =
        __riscv_vmsleu_vx_u8m4_b2(__riscv_vsub_vx_u8m4(v, first_control, length), control_span, length);
    const vbool2_t delimiters = __riscv_vmor_mm_b2(controls, __riscv_vmseq_vx_u8m4_b2(v, space, length), length);
    const vbool2_t full_stops = __riscv_vmseq_vx_u8m4_b2(v, full_stop, length);
    smallest = __riscv_vminu_vv_u8m4(smallest, v, length);
    __riscv_vse8_v_u8m4(window, __riscv_vmerge_vxm_u8m4(v, word_separator, delimiters, length), length);
    store_mask(out.delimiters[w], delimiters, length);
    store_mask(out.full_stops[w], full_stops, length);
  }
  const vuint8m1_t least =
      __riscv_vredminu_vs_u8m4_u8m1(smallest, __riscv_vmv_v_x_u8m1(0xFF, __riscv_vsetvlmax_e8m1()), length);
  if (__riscv_vmv_x_s_u8m1_u8(least) != text_end) {
    return false;
  }
  // Through a pointer of its own, which cppcheck does not read as a store
  // into the copy of the pointers.
  std::uint64_t* const zeros = out.zeros;
  for (std::size_t w = 0; w < windows; ++w) {
    const vuint8m4_t v = __riscv_vle8_v_u8m4(bytes + w * window_size, length);
    store_mask(zeros[w], __riscv_vmseq_vx_u8m4_b2(v, text_end, length), length);
  }
  return true;
}

struct RvvTraits {
  // The copy's lane: a whole window, which the layout, compiled for V,
  // moves with one VLE8 and one VSE8 of a register group.
  using Lane = unsigned char __attribute__((vector_size(window_size)));
  [[gnu::always_inline]] static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return classify_rvv(bytes, windows, out);
  }
  // RV64GC counts no bits: the arithmetic, as the scalar kernel has it.
  [[gnu::always_inline]] static int popcount(std::uint64_t bits) { return bulk::popcount_by_arithmetic(bits); }
  [[gnu::always_inline]] static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return bulk::deposit_by_counting(picks, bits);
  }
};

[[gnu::target("arch=+v")]] void lay_out_rvv(WordReader& reader, LineComposer& composer) {
  bulk::lay_out<RvvTraits>(reader, composer);
}

// V, as Linux tells every program: the auxiliary vector's bit for each
// single-letter extension is the letter's place in the alphabet, and its
// report names it among the letters of its "isa" line.
inline constexpr Feature v{"v", FeatureSet::hwcap, std::uint64_t{1} << ('v' - 'a')};
bool has_v(const Processor& processor) { return has(processor, v); }

} // namespace

extern const Kernel rvv_kernel{"rvv", has_v, always, classify_rvv, lay_out_rvv};

} // namespace riganda

#endif
