// The VSX kernel: a window at a time, in four 16-byte registers, on 64-bit
// little-endian POWER. Debian's ppc64el baseline is POWER8, which has VSX
// and the vector instructions of ISA 2.07 that the classifier uses, so it
// needs no check at run time.
//
// A lane is loaded with LXVD2X and stored back with STXVD2X, as they
// stand: on a little-endian processor LXVD2X puts the lane's two 8-byte
// halves into the register the other way round from the lane's own order,
// and GCC's vec_xl and vec_xst swap them back with an XXPERMDI each. Every
// step of the classifier but the gather of the masks works byte by byte,
// where that order does not matter, and the store undoes it; the gather
// takes the halves where the load left them (see masks_of).
//
// The delimiters are found with one VPERM lookup of each byte's low four
// bits, as the AVX2 and NEON kernels look them up, and written over with
// XXSEL. The masks are gathered with VGBBD, which transposes each 8-byte
// half of a register as a matrix of 8 by 8 bits: with each of eight
// comparison results in a bit of its own of every byte, one VGBBD and one
// VPERM give two masks of a window at once.
#include "bulk_layout.hpp"

#if RIGANDA_VSX_KERNELS // compiled to nothing for other processors (kernels.hpp)

#include <altivec.h>
#include <bit>
#include <utility>

namespace riganda {

namespace {

// Bit i of each mask stands for byte i of the window only on a
// little-endian processor (kernels.hpp builds this file for no other).
static_assert(std::endian::native == std::endian::little);

using Bytes16 = __vector unsigned char;
using Halves = __vector unsigned long long;

// A lane of 16 bytes from memory, its two halves swapped: vector element e
// holds byte (e + 8) % 16 of the lane.
[[gnu::always_inline]] inline Bytes16 load_swapped(const unsigned char* lane) {
  Bytes16 bytes;
  asm("lxvd2x %x0,%y1" : "=wa"(bytes) : "Z"(*reinterpret_cast<const Bytes16*>(lane)));
  return bytes;
}

// Stores what load_swapped loaded in the lane's own order. (clang-tidy
// does not see the store in the assembly.)
// NOLINTNEXTLINE(readability-non-const-parameter)
[[gnu::always_inline]] inline void store_swapped(unsigned char* lane, Bytes16 bytes) {
  asm("stxvd2x %x1,%y0" : "=Z"(*reinterpret_cast<Bytes16*>(lane)) : "wa"(bytes));
}

// The table of the lookup as VPERM reads it, which numbers a register's
// bytes from the other end than GCC's vector elements on a little-endian
// processor: element 15 - n holds the entry for the low bits n.
template <std::size_t... n>
constexpr Bytes16 reversed(std::index_sequence<n...> /*entries*/) {
  return Bytes16{delimiter_by_low_bits[delimiter_by_low_bits.size() - 1 - n]...};
}
inline constexpr Bytes16 reversed_lookup_table = reversed(std::make_index_sequence<delimiter_by_low_bits.size()>());

// Each byte's entry of the table, by the byte's low four bits: VPERM takes
// five bits of each index into two registers of 16, which are both the
// table here. GCC's vec_perm would complement every index first (an XXLNOR
// a lane), to number the bytes its own way.
[[gnu::always_inline]] inline Bytes16 look_up(Bytes16 table, Bytes16 bytes) {
  Bytes16 entries;
  asm("vperm %0,%1,%1,%2" : "=v"(entries) : "v"(table), "v"(bytes));
  return entries;
}

// Two masks of a window from eight comparison results: four lanes of one
// class (a), then four of another (b), each as load_swapped left its
// halves. Seven XXSELs give every byte bit j from result j; VGBBD then
// makes element 8h + j the eight bits of result j at elements 8h to 8h + 7,
// that is bits m = 0..7 for bytes 8(1 - h) + m of its lane, in order. One
// VPERM puts those bytes where the two masks want them: mask byte 2k + h is
// lane k's half h. Element 0 of the result is the mask of a, element 1 the
// mask of b.
[[gnu::always_inline]] inline Halves masks_of(Bytes16 a0, Bytes16 a1, Bytes16 a2, Bytes16 a3, Bytes16 b0, Bytes16 b1,
                                              Bytes16 b2, Bytes16 b3) {
  // Bits j to 7 of every byte: where result j and those after it go.
  const auto from = [](unsigned j) { return vec_splats(static_cast<unsigned char>(0xFF << j)); };
  Bytes16 planes = vec_sel(a0, a1, from(1));
  planes = vec_sel(planes, a2, from(2));
  planes = vec_sel(planes, a3, from(3));
  planes = vec_sel(planes, b0, from(4));
  planes = vec_sel(planes, b1, from(5));
  planes = vec_sel(planes, b2, from(6));
  planes = vec_sel(planes, b3, from(7));
  const Bytes16 gathered = vec_gb(planes);
  const Bytes16 order{8, 0, 9, 1, 10, 2, 11, 3, 12, 4, 13, 5, 14, 6, 15, 7};
  return reinterpret_cast<Halves>(vec_perm(gathered, gathered, order));
}

// The constants of the classifier. Each byte of a constant vector holds the
// one value named.
struct Constants {
  // byte_classes.hpp checks that a byte is a delimiter exactly when it
  // equals what it looks up by its low bits.
  Bytes16 table;
  Bytes16 full_stop;
  Bytes16 separator;
};

// One lane classified and rewritten, into its comparison results. The
// smallest byte seen is kept: zero bytes are rare in text, so their masks
// are made only when there are some. (Given back as a struct, the results
// went through the stack as well.)
[[gnu::always_inline]] inline void classify_lane(unsigned char* lane, Constants c, Bytes16& smallest,
                                                 Bytes16& delimiters, Bytes16& full_stops) {
  const Bytes16 v = load_swapped(lane);
  delimiters = reinterpret_cast<Bytes16>(vec_cmpeq(look_up(c.table, v), v));
  store_swapped(lane, vec_sel(v, c.separator, delimiters));
  smallest = vec_min(smallest, v);
  full_stops = reinterpret_cast<Bytes16>(vec_cmpeq(v, c.full_stop));
}

bool classify_vsx(unsigned char* bytes, std::size_t windows, const ClassMasks& masks) {
  const ClassMasks out = masks; // a copy of its own (ClassMasks says why)
  const Constants constants{reversed_lookup_table, vec_splats(full_stop), vec_splats(word_separator)};
  Bytes16 smallest = vec_splats(static_cast<unsigned char>(0xFF));
  for (std::size_t w = 0; w < windows; ++w) {
    unsigned char* const window = bytes + w * window_size;
    Bytes16 d0;
    Bytes16 d1;
    Bytes16 d2;
    Bytes16 d3;
    Bytes16 f0;
    Bytes16 f1;
    Bytes16 f2;
    Bytes16 f3;
    classify_lane(window, constants, smallest, d0, f0);
    classify_lane(window + 16, constants, smallest, d1, f1);
    classify_lane(window + 32, constants, smallest, d2, f2);
    classify_lane(window + 48, constants, smallest, d3, f3);
    const Halves both = masks_of(d0, d1, d2, d3, f0, f1, f2, f3);
    out.delimiters[w] = both[0];
    out.full_stops[w] = both[1];
  }
  const Bytes16 text_end_vector = vec_splats(text_end);
  if (!vec_any_eq(smallest, text_end_vector)) {
    return false;
  }
  // Through a pointer of its own, which cppcheck does not read as a store
  // into the copy of the pointers.
  std::uint64_t* const zeros = out.zeros;
  const auto zeros_of_lane = [&](const unsigned char* lane) {
    return reinterpret_cast<Bytes16>(vec_cmpeq(load_swapped(lane), text_end_vector));
  };
  for (std::size_t w = 0; w < windows; ++w) {
    const unsigned char* const window = bytes + w * window_size;
    const Bytes16 z0 = zeros_of_lane(window);
    const Bytes16 z1 = zeros_of_lane(window + 16);
    const Bytes16 z2 = zeros_of_lane(window + 32);
    const Bytes16 z3 = zeros_of_lane(window + 48);
    zeros[w] = masks_of(z0, z1, z2, z3, z0, z1, z2, z3)[0];
  }
  return true;
}

struct VsxTraits {
  [[gnu::always_inline]] static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return classify_vsx(bytes, windows, out);
  }
  // The copy's lane: a general register. Four 16-byte registers, loaded
  // and stored as load_swapped and store_swapped take them, cost more: each
  // LXVD2X and STXVD2X takes its offset in a register of its own.
  using Lane = std::uint64_t;
  // POPCNTD, which every POWER processor since POWER7 has.
  [[gnu::always_inline]] static int popcount(std::uint64_t bits) { return std::popcount(bits); }
  // PDEP by counting, from the byte counts that POPCNTB gives in one
  // instruction where the arithmetic takes ten. Each pick's byte found from
  // the top with CNTLZD counts the same as with select_by_rank's
  // multiplication.
  [[gnu::always_inline]] static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return bulk::deposit_by_byte_counts<bulk::select_by_rank>(picks, bits,
                                                              bulk::set_bits_of_each_byte_by_instruction(bits));
  }
};

void lay_out_vsx(WordReader& reader, LineComposer& composer) { bulk::lay_out<VsxTraits>(reader, composer); }

} // namespace

// Every POWER processor that Debian's ppc64el runs on has VSX.
extern const Kernel vsx_kernel{"vsx", always, always, classify_vsx, lay_out_vsx};

} // namespace riganda

#endif
