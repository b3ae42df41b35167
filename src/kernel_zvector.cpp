// The vector-facility kernel: a window at a time, in four 16-byte
// registers, on IBM Z from the z13 on. Debian's s390x baseline is the z196,
// which has no vector facility, so only the classifier is compiled for the
// z13 (a target attribute; the language extension of vecintrin.h needs
// -mzvector for this file, CMakeLists.txt), and Linux's auxiliary vector
// says at run time whether the processor has the facility. The layout,
// its rare path (which is not inlined) among it, keeps the baseline: it
// calls the classifier once a chunk.
//
// The delimiters are found with one VPERM lookup of each byte's low four
// bits, as the AVX2 and NEON kernels look them up, and written over with
// VSEL. The z13 has no instruction that gathers one bit from each byte, so
// the masks are gathered with sums (see masks_of).
//
// IBM Z is big-endian: element 0 of a vector is the byte at the lowest
// address, and the most significant byte of a 64-bit number is its first in
// memory. The gather puts bit i of each mask at byte i of the window all
// the same.
#include "bulk_layout.hpp"

#if RIGANDA_ZVECTOR_KERNELS // compiled to nothing for other processors (kernels.hpp)

#if !defined(__VEC__)
#error "kernel_zvector.cpp takes -mzvector (CMakeLists.txt)"
#endif

#include <bit>
#include <sys/auxv.h>
#include <vecintrin.h>

namespace riganda {

namespace {

using Bytes16 = __vector unsigned char;
using Halfwords = __vector unsigned short;
using Words = __vector unsigned int;
using Doublewords = __vector unsigned long long;

// Each byte's weight in its word's sum: its own bit of a nibble, for the
// delimiters in the low nibble (bits 0 to 3) and for the full stops in the
// high one.
inline constexpr Bytes16 low_nibble_weights{1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
inline constexpr Bytes16 high_nibble_weights{16, 32, 64, 128, 16, 32, 64, 128, 16, 32, 64, 128, 16, 32, 64, 128};

// The sums of a lane: word w's low byte holds, as two nibbles, the results
// for bytes 4w to 4w + 3 of the lane of two comparisons, a in the low
// nibble and b in the high one, byte 4w + i at bit i of its nibble (VSEL
// and VSUMB).
[[gnu::target("arch=z13"), gnu::always_inline]] inline Words nibbles_of(Bytes16 a, Bytes16 b) {
  const Bytes16 weighed = vec_sel(vec_and(a, low_nibble_weights), b, high_nibble_weights);
  return vec_sum4(weighed, vec_splats(static_cast<unsigned char>(0)));
}

// Two masks of a window from the sums of its four lanes (nibbles_of):
// element 0 of the result is the mask of the low nibbles, element 1 that
// of the high ones. Mask bits 4k to 4k + 3 are nibble k, that of word k % 4
// of lane k / 4; the mask's byte j in memory, its bits 56 - 8j to 63 - 8j,
// is nibbles 15 - 2j (high) and 14 - 2j (low). Two VPERMs and a VPDI put
// the sixteen bytes in that order, 15 down to 0; read as halfwords, VESRLH
// and VSEL make each the mask's byte of both classes, and VPKH keeps those.
[[gnu::target("arch=z13"), gnu::always_inline]] inline Doublewords masks_of(Words s0, Words s1, Words s2, Words s3) {
  // Bytes 0 to 7: nibbles 15 down to 8, in lanes 3 (from 16) and 2; bytes
  // 8 to 15: nibbles 7 down to 0, in lanes 1 (from 16) and 0. Word w's
  // low byte is its byte 4w + 3.
  const Bytes16 upper_order{31, 27, 23, 19, 15, 11, 7, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes16 lower_order{0, 0, 0, 0, 0, 0, 0, 0, 31, 27, 23, 19, 15, 11, 7, 3};
  const auto upper = vec_perm(reinterpret_cast<Bytes16>(s2), reinterpret_cast<Bytes16>(s3), upper_order);
  const auto lower = vec_perm(reinterpret_cast<Bytes16>(s0), reinterpret_cast<Bytes16>(s1), lower_order);
  // Halfword j: nibbles 15 - 2j (bits 8 to 15 of it) and 14 - 2j.
  const auto pairs = reinterpret_cast<Halfwords>(
      vec_permi(reinterpret_cast<Doublewords>(upper), reinterpret_cast<Doublewords>(lower), 1));
  const Halfwords nibble_up = vec_splats(static_cast<unsigned short>(0x00F0));
  const Halfwords by_four = pairs >> 4;
  const Halfwords by_eight = pairs >> 8;
  // The low nibbles of both bytes, and the high ones, side by side.
  const Halfwords lows = vec_sel(pairs, by_four, nibble_up);
  const Halfwords highs = vec_sel(by_four, by_eight, nibble_up);
  return reinterpret_cast<Doublewords>(vec_pack(lows, highs));
}

// The constants of the classifier. Each byte of a constant vector holds the
// one value named.
struct Constants {
  // VPERM takes five bits of each index into two registers of 16, both the
  // table here: byte_classes.hpp checks that a byte is a delimiter exactly
  // when it equals what it looks up by its low bits.
  Bytes16 table;
  Bytes16 full_stop;
  Bytes16 separator;
};

// One lane classified and rewritten: its sums (nibbles_of) of its
// delimiters and full stops. The smallest byte seen is kept: zero bytes
// are rare in text, so their masks are made only when there are some.
[[gnu::target("arch=z13"), gnu::always_inline]] inline Words classify_lane(unsigned char* lane, const Constants& c,
                                                                           Bytes16& smallest) {
  const Bytes16 v = vec_xl(0, lane);
  const auto delimiters = reinterpret_cast<Bytes16>(vec_cmpeq(vec_perm(c.table, c.table, v), v));
  vec_xst(vec_sel(v, c.separator, delimiters), 0, lane);
  smallest = vec_min(smallest, v);
  return nibbles_of(delimiters, reinterpret_cast<Bytes16>(vec_cmpeq(v, c.full_stop)));
}

// A lane's sums of its zero bytes, in both nibbles.
[[gnu::target("arch=z13"), gnu::always_inline]] inline Words zeros_of_lane(const unsigned char* lane) {
  const auto found = reinterpret_cast<Bytes16>(vec_cmpeq(vec_xl(0, lane), vec_splats(text_end)));
  return nibbles_of(found, found);
}

[[gnu::target("arch=z13")]] bool classify_zvector(unsigned char* bytes, std::size_t windows, const ClassMasks& masks) {
  const ClassMasks out = masks; // a copy of its own (ClassMasks says why)
  const Constants constants{vec_xl(0, delimiter_by_low_bits.data()), vec_splats(full_stop), vec_splats(word_separator)};
  Bytes16 smallest = vec_splats(static_cast<unsigned char>(0xFF));
  for (std::size_t w = 0; w < windows; ++w) {
    unsigned char* const window = bytes + w * window_size;
    const Words s0 = classify_lane(window, constants, smallest);
    const Words s1 = classify_lane(window + 16, constants, smallest);
    const Words s2 = classify_lane(window + 32, constants, smallest);
    const Words s3 = classify_lane(window + 48, constants, smallest);
    const Doublewords both = masks_of(s0, s1, s2, s3);
    out.delimiters[w] = both[0];
    out.full_stops[w] = both[1];
  }
  if (vec_all_ne(smallest, vec_splats(text_end)) != 0) {
    return false;
  }
  // Through a pointer of its own, which cppcheck does not read as a store
  // into the copy of the pointers.
  std::uint64_t* const zeros = out.zeros;
  for (std::size_t w = 0; w < windows; ++w) {
    const unsigned char* const window = bytes + w * window_size;
    zeros[w] = masks_of(zeros_of_lane(window), zeros_of_lane(window + 16), zeros_of_lane(window + 32),
                        zeros_of_lane(window + 48))[0];
  }
  return true;
}

// The layout keeps the baseline, so the classifier, compiled for the z13,
// is called, not inlined.
struct ZvectorTraits {
  static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return classify_zvector(bytes, windows, out);
  }
  // Each run's 64 bytes with one MVC, which moves up to 256 bytes from
  // memory to memory and which every IBM Z processor has, as the C
  // library's memcpy moves short blocks: in the general registers of the
  // baseline the copy takes eight loads and eight stores. (The layout keeps
  // the baseline, so the vector registers are not at hand here.) A run's
  // bytes and the output never overlap.
  static void copy_64(unsigned char* to, const unsigned char* from) {
    using Block = unsigned char[window_size];
    asm("mvc %O0(%2,%R0),%1"
        : "=Q"(*reinterpret_cast<Block*>(to))
        : "Q"(*reinterpret_cast<const Block*>(from)), "n"(window_size));
  }
  // POPCNT, which the z196 has, and the additions of its byte counts.
  static int popcount(std::uint64_t bits) { return std::popcount(bits); }
  // PDEP by counting, from the byte counts that the z196's POPCNT gives in
  // one instruction where the arithmetic takes ten. Each pick's byte is
  // found with select_by_rank's multiplication: FLOGR, from the top, costs
  // more here.
  static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return bulk::deposit_by_byte_counts<bulk::select_by_rank>(picks, bits,
                                                              bulk::set_bits_of_each_byte_by_instruction(bits));
  }
};

void lay_out_zvector(WordReader& reader, LineComposer& composer) { bulk::lay_out<ZvectorTraits>(reader, composer); }

// HWCAP_S390_VX: the processor has the vector facility and the system
// saves its registers, as Linux tells every program; "vx" in its report.
inline constexpr Feature vector_facility{"vx", FeatureSet::hwcap, HWCAP_S390_VX};
bool has_vector_facility(const Processor& processor) { return has(processor, vector_facility); }

} // namespace

extern const Kernel zvector_kernel{"zvector", has_vector_facility, always, classify_zvector, lay_out_zvector};

} // namespace riganda

#endif
