// Bit operations on 64-bit masks, for the bulk layout: a few of the one
// instruction kind, and counting and picking bits with plain arithmetic for
// processors whose instruction for it is missing or slow. Each is tested
// against a plain loop over the bits.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace riganda::bulk {

// Every bit up to and including the lowest set bit (every bit when there
// is none); every bit up to and including the highest set bit (bit 0 alone
// when there is none: the bit added keeps the count of leading zeros below
// 64, which every processor's instruction for it handles without a test for
// zero); the index of the lowest set bit of bits that are not all zero.
constexpr std::uint64_t through_lowest_bit(std::uint64_t bits) { return bits ^ (bits - 1); }
// (The builtins, not std::countl_zero and std::countr_zero, which answer
// for zero too: a processor without an instruction that does costs a test
// for every use, 0.1 instructions a byte for the SSE2 kernels.)
constexpr std::uint64_t through_highest_bit(std::uint64_t bits) {
  return ~std::uint64_t{0} >> __builtin_clzll(bits | 1);
}
constexpr unsigned lowest_bit_index(std::uint64_t bits) { return static_cast<unsigned>(__builtin_ctzll(bits)); }

// The number of set bits with plain arithmetic, for processors without a
// popcount instruction: sums of 2, 4 and 8 bits side by side, then one
// multiplication adds the eight byte sums into the top byte.
constexpr int popcount_by_arithmetic(std::uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555;
  bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<int>((bits * 0x0101010101010101) >> 56);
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
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t tops = 0x8080808080808080;
  const std::uint64_t before = (((rank * ones) | tops) - counts) & tops;
  const auto byte = static_cast<unsigned>(((before >> 7) * ones) >> 56) % 8;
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
  std::uint64_t counts = bits - ((bits >> 1) & 0x5555555555555555);
  counts = (counts & 0x3333333333333333) + ((counts >> 2) & 0x3333333333333333);
  counts = ((counts + (counts >> 4)) & 0x0F0F0F0F0F0F0F0F) * 0x0101010101010101;
  const auto total = static_cast<unsigned>(counts >> 56);
  // Only ranks below the number of set bits pick anything.
  picks &= total >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << total) - 1;
  std::uint64_t picked = select_by_rank(counts, bits, lowest_bit_index(picks | (std::uint64_t{1} << 63))) &
                         (0 - std::uint64_t{picks != 0});
  for (picks &= picks - 1; picks != 0; picks &= picks - 1) {
    picked |= select_by_rank(counts, bits, lowest_bit_index(picks));
  }
  return picked;
}

} // namespace riganda::bulk
