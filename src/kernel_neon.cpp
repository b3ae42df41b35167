// The NEON kernel: a window at a time, in four 16-byte registers. NEON
// (Advanced SIMD) is part of every 64-bit ARM processor that runs a
// general-purpose system, as SSE2 is of x86-64, so there it needs no check.
//
// 32-bit ARM builds it too. Nearly every ARMv7 processor that runs Linux
// has NEON, but Debian's armhf baseline (VFPv3-D16) does not promise it:
// there this file's functions alone are compiled for NEON, and the program
// takes the kernel where the auxiliary vector says the processor has it.
// ARMv7's NEON lacks two of AArch64's instructions that the classifier
// uses, a table lookup that gives 16 bytes and a minimum across a vector;
// each has a stand-in of two instructions below.
//
// NEON has no instruction that gathers one bit from each byte into a mask,
// as SSE2's PMOVMSKB does. The window is loaded with LD4, which spreads it
// over four registers by byte index modulo 4: register k holds bytes k,
// k + 4, k + 8 ... Shift-and-insert steps then merge the four comparison
// results byte by byte, and one narrowing shift packs two bytes of that into
// one, so that bit i of the mask lands on byte i of the window (see
// mask_of). The rewritten bytes go back with ST4, which undoes LD4's spread.
#include "bulk_layout.hpp"

#if RIGANDA_NEON_KERNELS // compiled to nothing for other processors (kernels.hpp)

#include <arm_neon.h>
#include <array>
#include <bit>
#include <cstring>
#include <sys/auxv.h>

namespace riganda {

namespace {

// Bit i of each mask stands for byte i of the window only on a
// little-endian processor (kernels.hpp builds this file for no other).
static_assert(std::endian::native == std::endian::little);

#if RIGANDA_ARM32_KERNELS
// Everything from here to the matching pop is compiled for NEON, which
// only the kernel's own functions use; the layout's templates, defined
// before, keep the baseline, so that its rare path, which is not inlined,
// holds no NEON instruction.
#pragma GCC push_options
#pragma GCC target("fpu=neon")
#endif

// A window's 64 bytes loaded with LD4, rewritten and stored back with ST4,
// which undoes LD4's spread; the four registers are handed on rewritten.
// TBX writes the rewrite table's entry (byte_classes.hpp) over each byte
// below the table's reach and leaves every other byte as it is.
#if RIGANDA_ARM64_KERNELS
// The table in two registers, which TBX takes in a row.
static_assert(2 * sizeof(uint8x16_t) == rewrite_reach, "TBX's table must reach as far as the rewrite table");

// A window as the block of assembly below reads and writes it.
using WindowBytes = std::array<unsigned char, window_size>;

// LD4, TBX's table and ST4 each take registers in a row, and TBX writes
// over its first operand: with intrinsics GCC copies each register before
// its TBX and again before ST4. In one block, with the registers named,
// none is copied. v16 to v19, v30 and v31 are registers that a function may
// use without saving them; the caller holds the table in v30 and v31 for
// all its windows, since GCC loads it there anew for each window otherwise.
// NOLINTNEXTLINE(readability-non-const-parameter): the block writes the window, which clang-tidy does not see
[[gnu::always_inline]] inline uint8x16x4_t rewritten_window(unsigned char* window, uint8x16_t table_low,
                                                            uint8x16_t table_high) {
  register uint8x16_t b0 asm("v16");
  register uint8x16_t b1 asm("v17");
  register uint8x16_t b2 asm("v18");
  register uint8x16_t b3 asm("v19");
  register uint8x16_t low asm("v30") = table_low;
  register uint8x16_t high asm("v31") = table_high;
  asm("ld4 {v16.16b-v19.16b}, [%[window]]\n\t"
      "tbx v16.16b, {v30.16b, v31.16b}, v16.16b\n\t"
      "tbx v17.16b, {v30.16b, v31.16b}, v17.16b\n\t"
      "tbx v18.16b, {v30.16b, v31.16b}, v18.16b\n\t"
      "tbx v19.16b, {v30.16b, v31.16b}, v19.16b\n\t"
      "st4 {v16.16b-v19.16b}, [%[window]]"
      : "=w"(b0), "=w"(b1), "=w"(b2), "=w"(b3), "+m"(*reinterpret_cast<WindowBytes*>(window))
      : [window] "r"(window), "w"(low), "w"(high));
  return {{b0, b1, b2, b3}};
}
#else
// The table in four D registers, which VTBX takes in a row: two Q
// registers, each a pair of them.
static_assert(2 * sizeof(uint8x16_t) == rewrite_reach, "VTBX's table must reach as far as the rewrite table");

// A window's two halves as the block of assembly below reads and writes
// them.
using HalfWindowBytes = std::array<unsigned char, window_size / 2>;

// As on 64-bit ARM, in one block with the registers named: GCC, given
// VTBX's table as four D registers, took the rewritten bytes through the
// stack on their way to VST4. VLD4 and VST4 take 32 bytes each: the first
// half of the window in the low D register of each of q8 to q11, the
// second in the high one. q8 to q13 are registers that a function may use
// without saving them; the caller holds the table in q12 and q13.
// NOLINTNEXTLINE(readability-non-const-parameter): the block writes the window, which clang-tidy does not see
[[gnu::always_inline]] inline uint8x16x4_t rewritten_window(unsigned char* window, uint8x16_t table_low,
                                                            uint8x16_t table_high) {
  register uint8x16_t b0 asm("q8");
  register uint8x16_t b1 asm("q9");
  register uint8x16_t b2 asm("q10");
  register uint8x16_t b3 asm("q11");
  register uint8x16_t low asm("q12") = table_low;
  register uint8x16_t high asm("q13") = table_high;
  unsigned char* const second = window + window_size / 2;
  asm("vld4.8 {d16, d18, d20, d22}, [%[window]]\n\t"
      "vld4.8 {d17, d19, d21, d23}, [%[second]]\n\t"
      "vtbx.8 d16, {d24-d27}, d16\n\t"
      "vtbx.8 d17, {d24-d27}, d17\n\t"
      "vtbx.8 d18, {d24-d27}, d18\n\t"
      "vtbx.8 d19, {d24-d27}, d19\n\t"
      "vtbx.8 d20, {d24-d27}, d20\n\t"
      "vtbx.8 d21, {d24-d27}, d21\n\t"
      "vtbx.8 d22, {d24-d27}, d22\n\t"
      "vtbx.8 d23, {d24-d27}, d23\n\t"
      "vst4.8 {d16, d18, d20, d22}, [%[window]]\n\t"
      "vst4.8 {d17, d19, d21, d23}, [%[second]]"
      : "=w"(b0), "=w"(b1), "=w"(b2), "=w"(b3), "+m"(*reinterpret_cast<HalfWindowBytes*>(window)),
        "+m"(*reinterpret_cast<HalfWindowBytes*>(second))
      : [window] "r"(window), [second] "r"(second), "w"(low), "w"(high));
  return {{b0, b1, b2, b3}};
}
#endif

// Whether any of the 16 bytes is zero.
[[gnu::always_inline]] inline bool has_zero_byte(uint8x16_t bytes) {
#if RIGANDA_ARM64_KERNELS
  return vminvq_u8(bytes) == text_end;
#else
  // ARMv7 has no minimum across a vector: the smaller of the two halves,
  // compared with zero and read out as one number.
  const uint8x8_t smaller = vmin_u8(vget_low_u8(bytes), vget_high_u8(bytes));
  return vget_lane_u64(vreinterpret_u64_u8(vceq_u8(smaller, vdup_n_u8(text_end))), 0) != 0;
#endif
}

// The window's mask from four comparison results, as LD4 spread the window:
// byte j of `spread.val[k]` stands for byte 4j + k of the window.
//
// Every byte of a comparison result is 0x00 or 0xFF, so any one of its bits
// says the same as the whole byte; that is what makes the steps below safe.
// SRI (shift right and insert) keeps the top bits of its first operand and
// fills the rest with the second operand shifted right. Three of them leave
// in every byte j the four results for window bytes 4j .. 4j + 3, as bits
// 0 to 3 (and again as bits 4 to 7). SHRN then takes each pair of bytes as
// one 16-bit number, shifts it right by 4 and keeps its low byte: the upper
// half of byte 2i and the lower half of byte 2i + 1, that is window bytes
// 8i .. 8i + 7 in order. Six instructions for 64 bytes, where weighing each
// bit and summing pairwise takes nine.
[[gnu::always_inline]] inline std::uint64_t mask_of(uint8x16_t m0, uint8x16_t m1, uint8x16_t m2, uint8x16_t m3) {
  const uint8x16_t m10 = vsriq_n_u8(m1, m0, 1);         // bit 7: m1; bits 6..0: m0
  const uint8x16_t m32 = vsriq_n_u8(m3, m2, 1);         // bit 7: m3; bits 6..0: m2
  const uint8x16_t m3210 = vsriq_n_u8(m32, m10, 2);     // bits 7, 6, 5: m3, m2, m1; bits 4..0: m0
  const uint8x16_t twice = vsriq_n_u8(m3210, m3210, 4); // bits 7..4 and 3..0: m3, m2, m1, m0
  const uint8x8_t packed = vshrn_n_u16(vreinterpretq_u16_u8(twice), 4);
  return vget_lane_u64(vreinterpret_u64_u8(packed), 0);
}

bool classify_neon(unsigned char* bytes, std::size_t windows, const ClassMasks& masks) {
  const ClassMasks out = masks; // a copy of its own (ClassMasks says why)
  // Every byte is rewritten first (a delimiter becomes the separator), and
  // every test runs on the rewritten bytes: byte_classes.hpp checks that
  // the separators among them are exactly the delimiters, and that every
  // other byte, a full stop's and a zero byte's among them, stays itself.
  // Where rewritten_window takes it (v30 and v31 on 64-bit ARM, q12 and q13
  // on 32-bit ARM), for every window.
#if RIGANDA_ARM64_KERNELS
  register uint8x16_t table_low asm("v30") = vld1q_u8(rewrite_table.data());
  register uint8x16_t table_high asm("v31") = vld1q_u8(rewrite_table.data() + sizeof(uint8x16_t));
#else
  register uint8x16_t table_low asm("q12") = vld1q_u8(rewrite_table.data());
  register uint8x16_t table_high asm("q13") = vld1q_u8(rewrite_table.data() + sizeof(uint8x16_t));
#endif
  // Each byte of a constant vector holds the one value named.
  const uint8x16_t full_stop_vector = vdupq_n_u8(full_stop);
  const uint8x16_t separator_vector = vdupq_n_u8(word_separator);
  // The smallest byte seen: zero bytes are rare in text, so their masks
  // are made only when there are some.
  uint8x16_t smallest = vdupq_n_u8(0xFF);
  for (std::size_t w = 0; w < windows; ++w) {
    unsigned char* const window = bytes + w * window_size;
    const uint8x16x4_t v = rewritten_window(window, table_low, table_high);
    uint8x16x4_t delimiters;
    uint8x16x4_t full_stops;
    for (int k = 0; k < 4; ++k) {
      delimiters.val[k] = vceqq_u8(v.val[k], separator_vector);
      full_stops.val[k] = vceqq_u8(v.val[k], full_stop_vector);
      smallest = vminq_u8(smallest, v.val[k]);
    }
    out.delimiters[w] = mask_of(delimiters.val[0], delimiters.val[1], delimiters.val[2], delimiters.val[3]);
    out.full_stops[w] = mask_of(full_stops.val[0], full_stops.val[1], full_stops.val[2], full_stops.val[3]);
  }
  if (!has_zero_byte(smallest)) {
    return false;
  }
  const uint8x16_t text_end_vector = vdupq_n_u8(text_end);
  // Through a pointer of its own, which cppcheck does not read as a store
  // into the copy of the pointers.
  std::uint64_t* const zeros = out.zeros;
  for (std::size_t w = 0; w < windows; ++w) {
    const uint8x16x4_t v = vld4q_u8(bytes + w * window_size);
    zeros[w] = mask_of(vceqq_u8(v.val[0], text_end_vector), vceqq_u8(v.val[1], text_end_vector),
                       vceqq_u8(v.val[2], text_end_vector), vceqq_u8(v.val[3], text_end_vector));
  }
  return true;
}

#if RIGANDA_ARM32_KERNELS
#pragma GCC pop_options
#endif

// Bits are counted with CNT (VCNT on 32-bit ARM), which gives the set bits
// of each byte of a vector register. On 32-bit ARM these functions are
// compiled for NEON too, and not forced inline: GCC inlines them into the
// layout, which is compiled for NEON, and the layout's rare path, which is
// compiled for the baseline, calls them (it runs only where the kernel
// does).
#if RIGANDA_ARM32_KERNELS
#pragma GCC push_options
#pragma GCC target("fpu=neon")
#endif

// The set bits of each byte.
[[gnu::always_inline]] inline uint8x8_t byte_counts(std::uint64_t bits) { return vcnt_u8(vcreate_u8(bits)); }

// The set bits of 64: the byte counts added across, with ADDV, or three
// pairwise additions on 32-bit ARM, in place of the arithmetic
// (docs/performance.md).
inline int popcount_by_cnt(std::uint64_t bits) {
#if RIGANDA_ARM64_KERNELS
  return vaddv_u8(byte_counts(bits));
#else
  return static_cast<int>(vget_lane_u64(vpaddl_u32(vpaddl_u16(vpaddl_u8(byte_counts(bits)))), 0));
#endif
}

// PDEP by counting, from the byte counts: one CNT, which the layout's count
// of the same separators shares, in place of ten instructions of
// arithmetic (docs/performance.md).
inline std::uint64_t deposit_by_cnt(std::uint64_t picks, std::uint64_t bits) {
  const std::uint64_t counts = vget_lane_u64(vreinterpret_u64_u8(byte_counts(bits)), 0);
  return bulk::deposit_by_byte_counts<bulk::select_by_rank>(picks, bits, counts);
}

#if RIGANDA_ARM32_KERNELS
#pragma GCC pop_options
#endif

struct NeonTraits {
  // The copy's lane: one register.
  using Lane = unsigned char __attribute__((vector_size(16)));
  [[gnu::always_inline]] static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return classify_neon(bytes, windows, out);
  }
  [[gnu::always_inline]] static int popcount(std::uint64_t bits) { return popcount_by_cnt(bits); }
  [[gnu::always_inline]] static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return deposit_by_cnt(picks, bits);
  }
  // Each run's 64 bytes. On 64-bit ARM, one load and one store of four
  // registers (LD1 and ST1): in 16-byte lanes GCC moved them through pairs
  // of general registers, eight instructions a run, and LDP and STP of two
  // vector registers take four. On 32-bit ARM, lane by lane, each stored as
  // soon as it is loaded, which GCC moves with VLD1 and VST1: with the four
  // loads first, the lanes went through the stack in general registers.
  // What each spares is in docs/performance.md.
  [[gnu::always_inline]] static void copy_64(unsigned char* to, const unsigned char* from) {
#if RIGANDA_ARM64_KERNELS
    vst1q_u8_x4(to, vld1q_u8_x4(from));
#else
    for (std::size_t i = 0; i < window_size; i += sizeof(Lane)) {
      Lane lane;
      std::memcpy(&lane, from + i, sizeof(Lane));
      std::memcpy(to + i, &lane, sizeof(Lane));
    }
#endif
  }
};

#if RIGANDA_ARM32_KERNELS
#pragma GCC push_options
#pragma GCC target("fpu=neon")
#endif

void lay_out_neon(WordReader& reader, LineComposer& composer) { bulk::lay_out<NeonTraits>(reader, composer); }

#if RIGANDA_ARM64_KERNELS
// The same kernel with SVE2's BDEP for the deposit, where the processor
// has SVE2's bit permutations: one instruction, where counting takes the
// byte counts, their running sums and a search of each pick's byte.
struct NeonBdepTraits : NeonTraits {
  [[gnu::always_inline]] static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return bulk::deposit_by_instruction(picks, bits);
  }
};

void lay_out_neon_sve2(WordReader& reader, LineComposer& composer) { bulk::lay_out<NeonBdepTraits>(reader, composer); }

// HWCAP2_SVEBITPERM: SVE2's bit permutations, BDEP among them.
inline constexpr Feature svebitperm{"svebitperm", FeatureSet::hwcap2, HWCAP2_SVEBITPERM};
bool has_svebitperm(const Processor& processor) { return has(processor, svebitperm); }
#endif

#if RIGANDA_ARM32_KERNELS
#pragma GCC pop_options

// HWCAP_ARM_NEON: the processor has NEON, as Linux tells every program.
inline constexpr Feature neon{"neon", FeatureSet::hwcap, HWCAP_ARM_NEON};
bool has_neon(const Processor& processor) { return has(processor, neon); }
#else
// Every 64-bit ARM processor has NEON.
constexpr auto has_neon = always;
#endif

} // namespace

extern const Kernel neon_kernel{"neon", has_neon, always, classify_neon, lay_out_neon};
#if RIGANDA_ARM64_KERNELS
extern const Kernel neon_sve2_kernel{"neon-sve2", has_svebitperm, always, classify_neon, lay_out_neon_sve2};
#endif

} // namespace riganda

#endif
