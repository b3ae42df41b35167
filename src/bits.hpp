// Bit operations on 64-bit masks, for the bulk layout: the one place where
// its bits are counted, found and deposited. Where the processor has an
// instruction for one, this is that instruction; where it has none, GCC's
// builtin would call a routine of its support library (__ctzdi2, __clzdi2,
// __popcountdi2) at every use, and plain arithmetic here does the same in a
// few instructions, with no call. scripts/check.sh finds no such call in
// any program. Each way of each operation is a function of its own, and
// the tests hold every one that this processor can run to a plain loop over
// the bits, on every build, beside the way that the build takes.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace riganda::bulk {

// A one in each byte: times a byte value, that value in every byte; times
// the set bits of each byte, their running sums.
inline constexpr std::uint64_t one_in_each_byte = 0x0101010101010101;
// The top bit of each byte.
inline constexpr std::uint64_t top_of_each_byte = 0x8080808080808080;

// How this processor finds the lowest and highest set bit of 64 bits. Each
// way is a function of its own below, which the tests run on every build
// beside the one this build takes.
enum class BitSearch {
  instruction, // one instruction, or two: every 64-bit processor here but RISC-V's baseline
  halves,      // one on each 32-bit half: 32-bit x86 and ARM
  arithmetic,  // none at all: RISC-V without its bit-manipulation extension (Zbb), Debian's baseline
};

inline constexpr BitSearch bit_search =
#if defined(__riscv) && !defined(__riscv_zbb)
    BitSearch::arithmetic;
#elif defined(__i386__) || defined(__arm__)
    BitSearch::halves;
#else
    BitSearch::instruction;
#endif

// The index of the lowest set bit, for the multiplication below: the
// lowest set bit alone, times this number, leaves a different value in the
// top six bits for each of the 64 places (a de Bruijn sequence).
inline constexpr std::uint64_t de_bruijn = 0x03F79D71B4CB0A89;
inline constexpr auto index_by_de_bruijn = [] {
  std::array<std::uint8_t, 64> table{};
  for (unsigned bit = 0; bit < 64; ++bit) {
    table[static_cast<std::size_t>(((std::uint64_t{1} << bit) * de_bruijn) >> 58)] = static_cast<std::uint8_t>(bit);
  }
  return table;
}();

// Every bit up to and including the highest set bit, by spreading it down.
constexpr std::uint64_t spread_down(std::uint64_t bits) {
  bits |= bits >> 1;
  bits |= bits >> 2;
  bits |= bits >> 4;
  bits |= bits >> 8;
  bits |= bits >> 16;
  return bits | (bits >> 32);
}

// The index of the lowest set bit of bits that are not all zero, three
// ways: with no instruction, by a table of the de Bruijn products;
constexpr unsigned lowest_bit_index_by_de_bruijn(std::uint64_t bits) {
  return index_by_de_bruijn[static_cast<std::size_t>(((bits & (0 - bits)) * de_bruijn) >> 58)];
}

// with a 32-bit instruction, on the half that holds it;
constexpr unsigned lowest_bit_index_by_halves(std::uint64_t bits) {
  const auto low = static_cast<std::uint32_t>(bits);
  const auto high = static_cast<std::uint32_t>(bits >> 32);
  return low != 0 ? static_cast<unsigned>(__builtin_ctz(low)) : 32 + static_cast<unsigned>(__builtin_ctz(high));
}

// with a 64-bit instruction: the builtin, not std::countr_zero, which
// answers for zero too: a processor whose instruction does not costs a test
// at every use.
constexpr unsigned lowest_bit_index_by_instruction(std::uint64_t bits) {
  return static_cast<unsigned>(__builtin_ctzll(bits));
}

// The index of the highest set bit of bits that are not all zero, the same
// three ways: with no instruction, as the lowest bit of what spreading it
// down leaves above the bits below it;
constexpr unsigned highest_bit_index_by_spreading(std::uint64_t bits) {
  const std::uint64_t through = spread_down(bits);
  return lowest_bit_index_by_de_bruijn(through ^ (through >> 1));
}

constexpr unsigned highest_bit_index_by_halves(std::uint64_t bits) {
  const auto low = static_cast<std::uint32_t>(bits);
  const auto high = static_cast<std::uint32_t>(bits >> 32);
  return high != 0 ? 63 - static_cast<unsigned>(__builtin_clz(high)) : 31 - static_cast<unsigned>(__builtin_clz(low));
}

constexpr unsigned highest_bit_index_by_instruction(std::uint64_t bits) {
  return 63 - static_cast<unsigned>(__builtin_clzll(bits));
}

// This build's way, of the three given (by arithmetic, by halves, by
// instruction).
template <auto by_arithmetic, auto by_halves, auto by_instruction>
constexpr unsigned this_builds(std::uint64_t bits) {
  if constexpr (bit_search == BitSearch::arithmetic) {
    return by_arithmetic(bits);
  } else if constexpr (bit_search == BitSearch::halves) {
    return by_halves(bits);
  } else {
    return by_instruction(bits);
  }
}

constexpr unsigned lowest_bit_index(std::uint64_t bits) {
  return this_builds<lowest_bit_index_by_de_bruijn, lowest_bit_index_by_halves, lowest_bit_index_by_instruction>(bits);
}

constexpr unsigned highest_bit_index(std::uint64_t bits) {
  return this_builds<highest_bit_index_by_spreading, highest_bit_index_by_halves, highest_bit_index_by_instruction>(
      bits);
}

// Every bit up to and including the lowest set bit (every bit when there
// is none).
constexpr std::uint64_t through_lowest_bit(std::uint64_t bits) { return bits ^ (bits - 1); }

// Every bit up to and including the highest set bit (bit 0 alone when there
// is none), two ways: by spreading it down, with no instruction;
constexpr std::uint64_t through_highest_bit_by_spreading(std::uint64_t bits) { return spread_down(bits | 1); }

// from its index, where an instruction finds that (the bit added keeps the
// count of leading zeros below 64, which every processor's instruction for
// it handles without a test for zero).
constexpr std::uint64_t through_highest_bit_by_index(std::uint64_t bits) {
  return ~std::uint64_t{0} >> (63 - highest_bit_index(bits | 1));
}

constexpr std::uint64_t through_highest_bit(std::uint64_t bits) {
  if constexpr (bit_search == BitSearch::arithmetic) {
    return through_highest_bit_by_spreading(bits);
  } else {
    return through_highest_bit_by_index(bits);
  }
}

// The bits in the opposite order: bit i becomes bit 63 - i. One RBIT on
// 64-bit ARM; elsewhere swaps of ever smaller halves, for the tests.
inline std::uint64_t reversed_bits(std::uint64_t bits) {
#if defined(__aarch64__)
  std::uint64_t reversed = 0;
  asm("rbit %0, %1" : "=r"(reversed) : "r"(bits));
  return reversed;
#else
  bits = (bits >> 32) | (bits << 32);
  bits = ((bits >> 16) & 0x0000FFFF0000FFFF) | ((bits & 0x0000FFFF0000FFFF) << 16);
  bits = ((bits >> 8) & 0x00FF00FF00FF00FF) | ((bits & 0x00FF00FF00FF00FF) << 8);
  bits = ((bits >> 4) & 0x0F0F0F0F0F0F0F0F) | ((bits & 0x0F0F0F0F0F0F0F0F) << 4);
  bits = ((bits >> 2) & 0x3333333333333333) | ((bits & 0x3333333333333333) << 2);
  return ((bits >> 1) & 0x5555555555555555) | ((bits & 0x5555555555555555) << 1);
#endif
}

// How the set bits of a mask are taken one at a time, lowest first.
enum class BitWalk {
  // The index of the lowest set bit, then that bit cleared: a processor with
  // an instruction for the lowest set bit.
  from_the_bottom,
  // 64-bit ARM counts leading zeros (CLZ) but not trailing ones: the lowest
  // set bit takes RBIT and CLZ. The mask is reversed once, with one RBIT,
  // and each bit is then found with CLZ alone and cleared with a shift and
  // BIC: an instruction fewer a bit, for one a mask, which tells most where
  // runs are short (docs/performance.md, "Variants measured"). Not on
  // 32-bit ARM, where each half takes its own RBIT and the clearing shift
  // takes several.
  reversed,
};

inline constexpr BitWalk bit_walk =
#if defined(__aarch64__)
    BitWalk::reversed;
#else
    BitWalk::from_the_bottom;
#endif

// The set bits of a mask, lowest first: `any` while some are left, `lowest`
// gives the index of the lowest, `drop_lowest` takes it away.
template <BitWalk walk = bit_walk>
struct LowestFirst {
  std::uint64_t held; // the mask, reversed as `walk` says

  static LowestFirst of(std::uint64_t bits) {
    if constexpr (walk == BitWalk::reversed) {
      return {reversed_bits(bits)};
    } else {
      return {bits};
    }
  }
  [[nodiscard]] bool any() const { return held != 0; }
  [[nodiscard]] unsigned lowest() const {
    if constexpr (walk == BitWalk::reversed) {
      return 63 - highest_bit_index(held);
    } else {
      return lowest_bit_index(held);
    }
  }
  void drop_lowest() {
    if constexpr (walk == BitWalk::reversed) {
      held &= ~((std::uint64_t{1} << 63) >> lowest());
    } else {
      held &= held - 1;
    }
  }
};

// The lowest `count` bits, for a count below 64.
constexpr std::uint64_t lowest_bits(unsigned count) { return (std::uint64_t{1} << count) - 1; }

// The set bits of each byte, in that byte: sums of 2, 4 and 8 bits side by
// side.
constexpr std::uint64_t set_bits_of_each_byte(std::uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555;
  bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
  return (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0F;
}

// The number of set bits with plain arithmetic, for processors without a
// popcount instruction: one multiplication adds the eight byte sums into
// the top byte.
constexpr int popcount_by_arithmetic(std::uint64_t bits) {
  return static_cast<int>((set_bits_of_each_byte(bits) * one_in_each_byte) >> 56);
}

// Where the kth set bit of each byte value stands, at [k][byte].
inline constexpr auto set_bit_in_byte = [] {
  std::array<std::array<std::uint8_t, 256>, 8> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned k = 0;
    for (std::uint8_t bit = 0; bit < 8; ++bit) {
      if ((byte >> bit) & 1) {
        table[k++][byte] = bit;
      }
    }
  }
  return table;
}();

// The set bit of `bits` of the given rank (from 0), as a mask, found from
// `counts`, the running byte sums of `bits` (byte i: the set bits in bytes
// 0 to i): the bytes whose sums do not reach past the rank come before the
// bit's byte, so their number is its index, and a table gives the bit in
// that byte. A rank past the last set bit gives some bit, for the caller to
// ignore.
constexpr std::uint64_t select_by_rank(std::uint64_t counts, std::uint64_t bits, unsigned rank) {
  const std::uint64_t before = (((rank * one_in_each_byte) | top_of_each_byte) - counts) & top_of_each_byte;
  const auto byte = static_cast<unsigned>(((before >> 7) * one_in_each_byte) >> 56) % 8;
  const auto earlier = static_cast<unsigned>(((counts << 8) >> (8 * byte)) & 0xFF);
  const auto value = static_cast<unsigned>((bits >> (8 * byte)) & 0xFF);
  return std::uint64_t{1} << (8 * byte + set_bit_in_byte[(rank - earlier) % 8][value]);
}

// Deposit: the set bits of `bits` that `picks` chooses by their rank (bit
// k of `picks` stands for the kth set bit of `bits`), as BMI2's PDEP gives
// them, for processors without a fast PDEP. Eight byte-wide sums made side
// by side count the set bits up to each byte, and each pick's bit comes from
// them. The first pick takes no branch, since a window of text has no line
// filling up or one; only more take the loop.
constexpr std::uint64_t deposit_by_counting(std::uint64_t picks, std::uint64_t bits) {
  const std::uint64_t counts = set_bits_of_each_byte(bits) * one_in_each_byte;
  const auto total = static_cast<unsigned>(counts >> 56);
  // Only ranks below the number of set bits pick anything.
  picks &= total >= 64 ? ~std::uint64_t{0} : lowest_bits(total);
  std::uint64_t picked = select_by_rank(counts, bits, lowest_bit_index(picks | (std::uint64_t{1} << 63))) &
                         (0 - std::uint64_t{picks != 0});
  for (picks &= picks - 1; picks != 0; picks &= picks - 1) {
    picked |= select_by_rank(counts, bits, lowest_bit_index(picks));
  }
  return picked;
}

// A function that finds the set bit of `bits` of a given rank from the
// running byte sums of `bits`, as select_by_rank does.
using Select = std::uint64_t (*)(std::uint64_t counts, std::uint64_t bits, unsigned rank);

// Deposit as deposit_by_counting makes it, from the byte counts of `bits`
// (byte i: the set bits of byte i), which ARM's CNT (VCNT on 32-bit ARM)
// gives in one instruction where the arithmetic takes ten; one
// multiplication makes their running sums, and `select` finds each pick's
// bit from them.
template <Select select>
[[gnu::always_inline]] inline std::uint64_t deposit_by_byte_counts(std::uint64_t picks, std::uint64_t bits,
                                                                   std::uint64_t byte_counts) {
  // The ranks below each number of set bits, 0 to 64: a table, since no
  // shift by a number of bits makes both 0 and all 64, and the table
  // spares the test for 64 that deposit_by_counting makes
  // (docs/performance.md, "Variants measured").
  static constexpr auto ranks_below = [] {
    std::array<std::uint64_t, 65> table{};
    for (unsigned count = 0; count < 64; ++count) {
      table[count] = lowest_bits(count);
    }
    table[64] = ~std::uint64_t{0};
    return table;
  }();
  const std::uint64_t counts = byte_counts * one_in_each_byte;
  // Only ranks below the number of set bits pick anything.
  picks &= ranks_below[static_cast<std::size_t>(counts >> 56)];
  // The first pick's rank, with a top bit standing in for none, as
  // deposit_by_counting finds it: a 32-bit processor's count keeps to its
  // halves, with no call into GCC's support library.
  const unsigned first = lowest_bit_index(picks | (std::uint64_t{1} << 63));
  std::uint64_t picked = select(counts, bits, first) & (0 - std::uint64_t{picks != 0});
  for (picks &= picks - 1; picks != 0; picks &= picks - 1) {
    picked |= select(counts, bits, lowest_bit_index(picks));
  }
  return picked;
}

#if defined(__x86_64__) || defined(__i386__)
// POPCNT, and BMI2's PDEP on x86-64, as the one instruction each. Written
// out, they are the same instruction in every function that inlines them,
// whatever that function is compiled for: the layout's rare path, which is
// not inlined, is compiled for the processor's baseline, and there GCC's
// own popcount would be a call. Only a kernel that is taken where the
// processor has them uses them, and only a test that finds them on the
// processor runs them.
//
// POPCNT on 64 bits, which x86-64 alone has;
#if defined(__x86_64__)
[[gnu::always_inline]] inline int popcount_by_popcnt_of_64_bits(std::uint64_t bits) {
  std::uint64_t count = 0;
  asm("popcntq %1, %0" : "=r"(count) : "rm"(bits));
  return static_cast<int>(count);
}
#endif

// and one POPCNT on each 32-bit half, as 32-bit x86 counts.
[[gnu::always_inline]] inline int popcount_by_popcnt_of_halves(std::uint64_t bits) {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  asm("popcntl %1, %0" : "=r"(low) : "rm"(static_cast<std::uint32_t>(bits)));
  asm("popcntl %1, %0" : "=r"(high) : "rm"(static_cast<std::uint32_t>(bits >> 32)));
  return static_cast<int>(low + high);
}

// This build's way.
[[gnu::always_inline]] inline int popcount_by_instruction(std::uint64_t bits) {
#if defined(__x86_64__)
  return popcount_by_popcnt_of_64_bits(bits);
#else
  return popcount_by_popcnt_of_halves(bits);
#endif
}
#endif

#if defined(__powerpc64__) || defined(__s390x__)
// The set bits of each byte, in that byte, as set_bits_of_each_byte counts
// them, in one instruction that every processor of Debian's baselines for
// POWER and IBM Z has: POPCNTB (POWER5 on), and POPCNT as the z196 has it.
[[gnu::always_inline]] inline std::uint64_t set_bits_of_each_byte_by_instruction(std::uint64_t bits) {
  std::uint64_t counts = 0;
#if defined(__powerpc64__)
  asm("popcntb %0,%1" : "=r"(counts) : "r"(bits));
#else
  asm("popcnt %0,%1" : "=d"(counts) : "d"(bits));
#endif
  return counts;
}
#endif

#if defined(__x86_64__)
[[gnu::always_inline]] inline std::uint64_t deposit_by_instruction(std::uint64_t picks, std::uint64_t bits) {
  std::uint64_t picked = 0;
  asm("pdepq %2, %1, %0" : "=r"(picked) : "r"(picks), "rm"(bits));
  return picked;
}
#elif defined(__aarch64__)
// SVE2's BDEP, which deposits as PDEP does, in element 0 of two vector
// registers (a write to a D register clears the rest of its vector). The
// assembler is told of the extension in this block alone, so that the rest
// of the program keeps the baseline: only a kernel taken where Linux's
// auxiliary vector has HWCAP2_SVEBITPERM runs it.
[[gnu::always_inline]] inline std::uint64_t deposit_by_instruction(std::uint64_t picks, std::uint64_t bits) {
  std::uint64_t picked = 0;
  asm(".arch_extension sve2\n\t"
      ".arch_extension sve2-bitperm\n\t"
      "fmov d28, %1\n\t"
      "fmov d29, %2\n\t"
      "bdep z28.d, z28.d, z29.d\n\t"
      "fmov %0, d28"
      : "=r"(picked)
      : "r"(picks), "r"(bits)
      : "v28", "v29");
  return picked;
}
#endif

} // namespace riganda::bulk
