// The bit functions, each against a plain loop over the bits: from a table
// of masks that put the set bits at the edges of bytes, of 32-bit halves and
// of the 64 bits, then from random masks. Every way of each operation that
// bits.hpp has runs here on every build, beside the one this build takes,
// so that a fault in a way that only another processor takes fails here
// too; an instruction only where this processor has it.
#include "bits.hpp"
#include "plain_bits.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>
#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace riganda::bulk {
namespace {

// The running byte sums that select_by_rank reads: byte i holds the set
// bits of bytes 0 to i.
std::uint64_t plain_byte_sums(std::uint64_t bits) {
  std::uint64_t sums = 0;
  unsigned total = 0;
  for (unsigned byte = 0; byte < 8; ++byte) {
    total += static_cast<unsigned>(std::popcount((bits >> (8 * byte)) & 0xFF));
    sums |= std::uint64_t{total} << (8 * byte);
  }
  return sums;
}

// The set bits of each byte, in that byte, as CNT gives them.
std::uint64_t plain_byte_counts(std::uint64_t bits) {
  std::uint64_t counts = 0;
  for (unsigned byte = 0; byte < 8; ++byte) {
    counts |= std::uint64_t{static_cast<unsigned>(std::popcount((bits >> (8 * byte)) & 0xFF))} << (8 * byte);
  }
  return counts;
}

constexpr std::uint64_t masks[] = {
    0,
    1,
    std::uint64_t{1} << 63,
    ~std::uint64_t{0},
    0x8000000000000001,
    0x00000000000000FF,
    0xFF00000000000000,
    0x0101010101010101,
    0x8080808080808080,
    0x5555555555555555,
    0xAAAAAAAAAAAAAAAA,
    0x00FF00FF00FF00FF,
    0x0000000100000000,
    0x00000000FFFFFFFF,
    0xFFFFFFFF00000000,
    0x0000000080000000,
    0x8000000080000000,
    0x0123456789ABCDEF,
    0xFEDCBA9876543210,
    0x7FFFFFFFFFFFFFFE,
};

std::vector<std::uint64_t> random_masks() {
  std::mt19937_64 random(64);
  std::vector<std::uint64_t> found(std::begin(masks), std::end(masks));
  for (int i = 0; i < 3000; ++i) {
    // Sparse, dense and even masks, as separators and full stops are.
    const std::uint64_t a = random();
    const std::uint64_t b = random();
    found.push_back(i % 3 == 0 ? a & b : i % 3 == 1 ? a | b : a);
  }
  return found;
}

TEST(Bits, PopcountByArithmeticCountsEveryBit) {
  for (const std::uint64_t bits : random_masks()) {
    EXPECT_EQ(popcount_by_arithmetic(bits), static_cast<int>(set_bits(bits).size())) << std::hex << bits;
  }
}

TEST(Bits, SelectByRankFindsTheBitOfEachRank) {
  for (const std::uint64_t bits : random_masks()) {
    const std::vector<unsigned> positions = set_bits(bits);
    for (unsigned rank = 0; rank < positions.size(); ++rank) {
      ASSERT_EQ(select_by_rank(plain_byte_sums(bits), bits, rank), std::uint64_t{1} << positions[rank])
          << std::hex << bits << std::dec << ", rank " << rank;
    }
  }
}

TEST(Bits, DepositByCountingPicksAsPdepDoes) {
  const std::vector<std::uint64_t> all = random_masks();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::uint64_t bits = all[i];
    // The picks the layout makes (every twelfth rank from some rank, a few
    // bits, none) and arbitrary ones, with picks past the last set bit.
    const std::uint64_t picks_tried[] = {0,
                                         1,
                                         std::uint64_t{1} << 11,
                                         0x0000000000801002,
                                         0x0008008008008008,
                                         ~std::uint64_t{0},
                                         all[(i * 7 + 3) % all.size()]};
    for (const std::uint64_t picks : picks_tried) {
      ASSERT_EQ(deposit_by_counting(picks, bits), plain_deposit(picks, bits))
          << std::hex << "picks " << picks << ", bits " << bits;
      ASSERT_EQ(deposit_by_byte_counts<select_by_rank>(picks, bits, plain_byte_counts(bits)),
                plain_deposit(picks, bits))
          << std::hex << "picks " << picks << ", bits " << bits << ", from the byte counts";
    }
  }
}

TEST(Bits, ThroughTheLowestAndTheHighestBit) {
  struct Case {
    std::uint64_t bits;
    std::uint64_t through_lowest;
    std::uint64_t through_highest;
  };
  const Case cases[] = {
      {0, ~std::uint64_t{0}, 1}, // none: every bit, and bit 0 alone
      {1, 1, 1},
      {0b10100, 0b00111, 0b11111},
      {std::uint64_t{1} << 63, ~std::uint64_t{0}, ~std::uint64_t{0}},
      {0x8000000000000001, 1, ~std::uint64_t{0}},
      {0x0000010000100000, 0x00000000001FFFFF, 0x000001FFFFFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(through_lowest_bit(c.bits), c.through_lowest) << std::hex << c.bits;
    EXPECT_EQ(through_highest_bit(c.bits), c.through_highest) << std::hex << c.bits;
  }
  for (const std::uint64_t bits : random_masks()) {
    if (bits != 0) {
      EXPECT_EQ(lowest_bit_index(bits), set_bits(bits).front()) << std::hex << bits;
    }
  }
}

// The ways to find the lowest and the highest set bit, each a pair.
struct BitSearchWay {
  const char* name;
  unsigned (*lowest)(std::uint64_t);
  unsigned (*highest)(std::uint64_t);
};

constexpr BitSearchWay bit_search_ways[] = {
    {"by de Bruijn and by spreading (RISC-V)", lowest_bit_index_by_de_bruijn, highest_bit_index_by_spreading},
    {"by halves (32-bit x86 and ARM)", lowest_bit_index_by_halves, highest_bit_index_by_halves},
    {"by instruction", lowest_bit_index_by_instruction, highest_bit_index_by_instruction},
    {"this build's", lowest_bit_index, highest_bit_index},
};

TEST(Bits, EveryWayFindsTheLowestAndTheHighestBit) {
  for (const BitSearchWay& way : bit_search_ways) {
    for (const std::uint64_t bits : random_masks()) {
      if (bits != 0) {
        ASSERT_EQ(way.lowest(bits), set_bits(bits).front()) << way.name << ", " << std::hex << bits;
        ASSERT_EQ(way.highest(bits), set_bits(bits).back()) << way.name << ", " << std::hex << bits;
      }
    }
  }
}

TEST(Bits, EveryWayThroughTheHighestBit) {
  struct Way {
    const char* name;
    std::uint64_t (*through_highest)(std::uint64_t);
  };
  const Way ways[] = {
      {"by spreading", through_highest_bit_by_spreading},
      {"by index", through_highest_bit_by_index},
      {"this build's", through_highest_bit},
  };
  for (const Way& way : ways) {
    for (const std::uint64_t bits : random_masks()) {
      // Bit 0 alone when there is none.
      const unsigned highest = bits == 0 ? 0 : set_bits(bits).back();
      const std::uint64_t through = highest == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (highest + 1)) - 1;
      ASSERT_EQ(way.through_highest(bits), through) << way.name << ", " << std::hex << bits;
    }
  }
}

// The popcount instructions, where this processor has them.
TEST(Bits, PopcountByInstructionCountsEveryBit) {
  struct Way {
    const char* name;
    int (*popcount)(std::uint64_t);
  };
  std::vector<Way> ways;
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("popcnt") != 0) {
#if defined(__x86_64__)
    ways.push_back({"POPCNT of 64 bits", [](std::uint64_t bits) { return popcount_by_popcnt_of_64_bits(bits); }});
#endif
    ways.push_back({"POPCNT of each half", [](std::uint64_t bits) { return popcount_by_popcnt_of_halves(bits); }});
    ways.push_back({"this build's", [](std::uint64_t bits) { return popcount_by_instruction(bits); }});
  }
#endif
  if (ways.empty()) {
    GTEST_SKIP() << "no popcount instruction here that the kernels use";
  }
  for (const Way& way : ways) {
    for (const std::uint64_t bits : random_masks()) {
      ASSERT_EQ(way.popcount(bits), static_cast<int>(set_bits(bits).size())) << way.name << ", " << std::hex << bits;
    }
  }
}

// The byte counts of one instruction, where the kernels use one, against
// the arithmetic's.
TEST(Bits, ByteCountsByInstructionCountEachByte) {
#if defined(__powerpc64__) || defined(__s390x__)
  for (const std::uint64_t bits : random_masks()) {
    ASSERT_EQ(set_bits_of_each_byte_by_instruction(bits), plain_byte_counts(bits)) << std::hex << bits;
  }
#else
  GTEST_SKIP() << "no byte count instruction here that the kernels use";
#endif
}

// PDEP itself, where this processor has it, against the same plain deposit
// as the counting above; on 64-bit ARM, SVE2's BDEP, which this build's
// deposit_by_instruction takes there.
TEST(Bits, DepositByInstructionPicksAsPdepDoes) {
#if defined(__x86_64__)
  const bool has_instruction = __builtin_cpu_supports("bmi2") != 0;
  const char* const instruction = "PDEP";
#elif defined(__aarch64__) && defined(__linux__)
  const bool has_instruction = (getauxval(AT_HWCAP2) & HWCAP2_SVEBITPERM) != 0;
  const char* const instruction = "BDEP";
#endif
#if defined(__x86_64__) || (defined(__aarch64__) && defined(__linux__))
  if (!has_instruction) {
    GTEST_SKIP() << "this processor has no " << instruction;
  }
  const std::vector<std::uint64_t> all = random_masks();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::uint64_t picks = all[(i * 7 + 3) % all.size()];
    ASSERT_EQ(deposit_by_instruction(picks, all[i]), plain_deposit(picks, all[i]))
        << std::hex << "picks " << picks << ", bits " << all[i];
  }
#else
  GTEST_SKIP() << "PDEP is an x86-64 instruction, BDEP one of 64-bit ARM's SVE2";
#endif
}

// Both ways of taking the set bits lowest first, whichever this processor
// uses: each gives every set bit once, in order.
template <BitWalk walk>
std::vector<unsigned> walked(std::uint64_t bits) {
  std::vector<unsigned> found;
  for (LowestFirst<walk> left = LowestFirst<walk>::of(bits); left.any(); left.drop_lowest()) {
    found.push_back(left.lowest());
  }
  return found;
}

TEST(Bits, LowestFirstTakesEachSetBitInOrder) {
  for (const std::uint64_t bits : random_masks()) {
    EXPECT_EQ(walked<BitWalk::from_the_bottom>(bits), set_bits(bits)) << std::hex << bits;
    EXPECT_EQ(walked<BitWalk::reversed>(bits), set_bits(bits)) << std::hex << bits << ", reversed";
  }
}

} // namespace
} // namespace riganda::bulk
