// The swar kernel (SIMD within a register): the scalar kernel's layout,
// with a classifier that reads eight bytes as one 64-bit number and tests
// them all with a few arithmetic operations, where the scalar classifier
// takes each byte in turn. It needs no vector unit, only fast unaligned
// 64-bit loads and multiplication. It is built, and tested, on every 64-bit
// processor, and taken only where it counts at most three quarters of the
// scalar kernel's instructions and no vector kernel comes before it: on
// 64-bit POWER, IBM Z and MIPS; not on RISC-V, whose baseline reads an
// unaligned 64-bit number a byte at a time (docs/performance.md has each
// processor's count).
#include "bulk_layout.hpp"

#if RIGANDA_SWAR_KERNELS // compiled to nothing for other processors (kernels.hpp)

#include <array>
#include <bit>

namespace riganda {

namespace {

using bulk::one_in_each_byte;
using bulk::top_of_each_byte;
// The low seven bits of each byte.
inline constexpr std::uint64_t low_bits = ~top_of_each_byte;

// The processors where the program takes this kernel: those whose table
// holds no vector kernel and where it pays.
#if defined(__powerpc64__) || defined(__s390x__) || defined(__mips64)
constexpr auto taken_here = always;
#else
bool taken_here(const Processor& /*processor*/) { return false; }
#endif

// A group: eight bytes of a window as one number, byte i at bits 8i to
// 8i + 7 whatever the processor's byte order: on a big-endian one, the load
// is byte-reversed (one instruction on s390x).
inline std::uint64_t load_group(const unsigned char* bytes) {
  std::uint64_t group = 0;
  std::memcpy(&group, bytes, sizeof group);
  if constexpr (std::endian::native == std::endian::big) {
    group = __builtin_bswap64(group);
  }
  return group;
}

inline void store_group(unsigned char* bytes, std::uint64_t group) {
  if constexpr (std::endian::native == std::endian::big) {
    group = __builtin_bswap64(group);
  }
  std::memcpy(bytes, &group, sizeof group);
}

// The top bit of each byte that equals `value`. Exact, as a mask needs to
// be: the low seven bits are added apart from the top one, so no carry
// crosses from one byte into the next.
constexpr std::uint64_t bytes_equal(std::uint64_t group, unsigned char value) {
  const std::uint64_t differs = group ^ (value * one_in_each_byte);
  return ~(((differs & low_bits) + low_bits) | differs) & top_of_each_byte;
}

// The top bit of each delimiter byte. A byte below 0x80 has its top bit
// set by `| top_of_each_byte` and, after subtracting the first control byte, keeps
// it exactly when it is at least that byte; adding 0x80 minus the byte past
// the controls sets it exactly when it is at least that one. Neither
// borrows nor carries out of its byte.
constexpr std::uint64_t delimiter_tops(std::uint64_t group) {
  const std::uint64_t low = group & low_bits;
  const std::uint64_t from_first = (low | top_of_each_byte) - first_control * one_in_each_byte;
  const std::uint64_t past_last = low + (0x80 - past_controls) * one_in_each_byte;
  return (from_first & ~past_last & ~group & top_of_each_byte) | bytes_equal(group, space);
}

// Every byte value, in every place of a group, is a delimiter exactly when
// the byte classes say so, beside each of the values where a carry or a
// borrow out of a byte would begin: the ends of the byte and of the ranges
// that the test adds and subtracts. (Every value beside every other would
// take a compiler more steps than it allows a constant expression.)
constexpr bool delimiter_tops_match() {
  constexpr std::array<unsigned, 10> neighbours{0x00, 0x01, 0x08, 0x09, 0x0D, 0x0E, 0x20, 0x7F, 0x80, 0xFF};
  for (unsigned value = 0; value < 256; ++value) {
    for (const unsigned other : neighbours) {
      // The value in the even bytes and the other in the odd ones, then the
      // other way round.
      for (const std::uint64_t pair : {std::uint64_t{value | (other << 8)}, std::uint64_t{other | (value << 8)}}) {
        const std::uint64_t group = pair * 0x0001000100010001;
        const std::uint64_t tops = delimiter_tops(group);
        for (unsigned byte = 0; byte < 8; ++byte) {
          const auto seen = static_cast<unsigned char>(group >> (8 * byte));
          if (((tops >> (8 * byte + 7)) & 1) != (is_delimiter(seen) ? 1U : 0U)) {
            return false;
          }
        }
      }
    }
  }
  return true;
}
static_assert(delimiter_tops_match(), "the swar delimiter test must match the delimiter list");

// The eight top bits, as bits 0 to 7 in byte order: multiplied by this
// number, the top bit of byte i lands at bit 56 + i, and no two of the
// products overlap, so nothing carries.
inline constexpr std::uint64_t gather = 0x0102040810204080;
constexpr std::uint64_t gathered(std::uint64_t tops) { return ((tops >> 7) * gather) >> 56; }

// The top bit of every byte that is below 0x01, and some above them: only
// whether there is any is read.
constexpr std::uint64_t maybe_zero(std::uint64_t group) {
  return (group - one_in_each_byte) & ~group & top_of_each_byte;
}

// The zero bytes of a window.
std::uint64_t zeros_of(const unsigned char* window) {
  std::uint64_t zeros = 0;
  for (std::size_t k = 0; k < window_size / 8; ++k) {
    zeros |= gathered(bytes_equal(load_group(window + 8 * k), text_end)) << (8 * k);
  }
  return zeros;
}

bool classify_swar(unsigned char* bytes, std::size_t windows, const ClassMasks& masks) {
  const ClassMasks out = masks; // a copy of its own (ClassMasks says why)
  std::uint64_t maybe_zero_tops = 0;
  for (std::size_t w = 0; w < windows; ++w) {
    unsigned char* const window = bytes + w * window_size;
    std::uint64_t delimiters = 0;
    std::uint64_t full_stops = 0;
    for (std::size_t k = 0; k < window_size / 8; ++k) {
      const std::uint64_t group = load_group(window + 8 * k);
      const std::uint64_t tops = delimiter_tops(group);
      // 0xFF in each delimiter byte, which takes the separator's value.
      const std::uint64_t spread = (tops >> 7) * 0xFF;
      store_group(window + 8 * k, (group & ~spread) | (spread & (word_separator * one_in_each_byte)));
      delimiters |= gathered(tops) << (8 * k);
      full_stops |= gathered(bytes_equal(group, full_stop)) << (8 * k);
      maybe_zero_tops |= maybe_zero(group);
    }
    out.delimiters[w] = delimiters;
    out.full_stops[w] = full_stops;
  }
  if (maybe_zero_tops == 0) {
    return false;
  }
  std::uint64_t* const zeros = out.zeros;
  for (std::size_t w = 0; w < windows; ++w) {
    zeros[w] = zeros_of(bytes + w * window_size);
  }
  return true;
}

struct SwarTraits {
  static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return classify_swar(bytes, windows, out);
  }
  // The copy's lane: one register.
  using Lane = std::uint64_t;
  static int popcount(std::uint64_t bits) { return bulk::popcount_by_arithmetic(bits); }
  static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return bulk::deposit_by_counting(picks, bits);
  }
};

void lay_out_swar(WordReader& reader, LineComposer& composer) { bulk::lay_out<SwarTraits>(reader, composer); }

} // namespace

extern const Kernel swar_kernel{"swar", always, taken_here, classify_swar, lay_out_swar};

} // namespace riganda

#endif
