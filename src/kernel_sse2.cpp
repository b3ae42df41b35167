// The SSE2 kernels: 16 bytes at a time. SSE2 is part of every x86-64
// processor, so there the one without POPCNT is the floor; its layout uses no
// instruction that came later. The other counts bits with POPCNT, which
// every x86-64 processor since 2008 has (x86-64-v2).
//
// 32-bit x86 builds them too. Its Debian baseline has no SSE2, so only the
// functions below that use it are compiled for it (a target attribute,
// which changes nothing on x86-64), and CPUID says at run time whether they
// run: every processor since the Pentium 4 has SSE2.
#include "bulk_layout.hpp"

#if RIGANDA_SSE2_KERNELS // compiled to nothing for other processors (kernels.hpp)

#include <algorithm>
#include <bit>
#include <emmintrin.h>

namespace riganda {

namespace {

// The delimiters are a range of control bytes and the space
// (byte_classes.hpp). Adding `range_shift` moves the controls to the bottom
// of the signed byte range and every other value above them, so one signed
// "less than" `range_top` picks them out; the space is one comparison more.
inline constexpr unsigned char control_count = past_controls - first_control;
inline constexpr char range_shift = static_cast<char>(0x80 - first_control);
inline constexpr char range_top = static_cast<char>(-128 + control_count);

// The vector code's test on one byte, from the same constants: a byte added
// to `range_shift` as PADDB adds it (modulo 256), compared with `range_top`
// as PCMPGTB compares (signed), or equal to the space. Worked through all
// 256 values below, so that a change to the delimiter list or to the
// constants that the test does not fit stops the build.
constexpr bool delimiter_by_range(unsigned char byte) {
  const auto shifted =
      static_cast<signed char>(static_cast<unsigned char>(byte + static_cast<unsigned char>(range_shift)));
  return shifted < range_top || byte == space;
}

static_assert(finds_the_delimiters(delimiter_by_range), "the SSE2 delimiter test must match the delimiter list");
// The separator is written over delimiters as the larger of the two bytes.
static_assert(std::ranges::all_of(delimiter_bytes, [](unsigned char byte) { return byte <= word_separator; }));

// The masks' pieces are stored into their bytes of the 64-bit mask, which
// puts bit i of the window's mask at byte i only on a little-endian
// processor, as every x86 one is.
static_assert(std::endian::native == std::endian::little);

// Each 16-byte lane's mask goes straight into its quarter of the window's
// mask; the layout reads the whole mask long after these stores.
[[gnu::target("sse2"), gnu::always_inline]] inline void put_quarter(std::uint64_t& mask, std::size_t quarter,
                                                                    __m128i lanes) {
  const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(lanes));
  std::memcpy(reinterpret_cast<unsigned char*>(&mask) + quarter * sizeof bits, &bits, sizeof bits);
}

[[gnu::target("sse2")]] bool classify_sse2(unsigned char* bytes, std::size_t windows, const ClassMasks& masks) {
  const ClassMasks out = masks; // a copy of its own (ClassMasks says why)
  // Each byte of a constant vector holds the one value named.
  const __m128i range_shift_vector = _mm_set1_epi8(range_shift);
  const __m128i range_top_vector = _mm_set1_epi8(range_top);
  const __m128i space_vector = _mm_set1_epi8(static_cast<char>(space));
  const __m128i full_stop_vector = _mm_set1_epi8(static_cast<char>(full_stop));
  const __m128i separator_vector = _mm_set1_epi8(static_cast<char>(word_separator));
  // The smallest byte seen: zero bytes are rare in text, so their masks
  // are made only when there are some.
  __m128i smallest = _mm_set1_epi8(-1);
  for (std::size_t w = 0; w < windows; ++w) {
    for (std::size_t quarter = 0; quarter < 4; ++quarter) {
      auto* const lane = reinterpret_cast<__m128i*>(bytes + w * window_size + quarter * 16);
      const __m128i v = _mm_loadu_si128(lane);
      const __m128i delimiters = _mm_or_si128(_mm_cmplt_epi8(_mm_add_epi8(v, range_shift_vector), range_top_vector),
                                              _mm_cmpeq_epi8(v, space_vector));
      // Every delimiter is at most the separator, so the larger of the two
      // is the separator exactly where there is a delimiter.
      _mm_storeu_si128(lane, _mm_max_epu8(v, _mm_and_si128(delimiters, separator_vector)));
      put_quarter(out.delimiters[w], quarter, delimiters);
      put_quarter(out.full_stops[w], quarter, _mm_cmpeq_epi8(v, full_stop_vector));
      smallest = _mm_min_epu8(smallest, v);
    }
  }
  const __m128i text_end_vector = _mm_set1_epi8(static_cast<char>(text_end));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(smallest, text_end_vector)) == 0) {
    return false;
  }
  for (std::size_t w = 0; w < windows; ++w) {
    for (std::size_t quarter = 0; quarter < 4; ++quarter) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + w * window_size + quarter * 16));
      put_quarter(out.zeros[w], quarter, _mm_cmpeq_epi8(v, text_end_vector));
    }
  }
  return true;
}

struct Sse2Traits {
  // The copy's lane: one register.
  using Lane = unsigned char __attribute__((vector_size(16)));
  static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return classify_sse2(bytes, windows, out);
  }
  static int popcount(std::uint64_t bits) { return bulk::popcount_by_arithmetic(bits); }
  static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return bulk::deposit_by_counting(picks, bits);
  }
};

struct Sse2PopcntTraits : Sse2Traits {
  static int popcount(std::uint64_t bits) { return bulk::popcount_by_instruction(bits); }
};

// Always true on x86-64; on 32-bit x86, what CPUID says.
bool has_sse2(const Processor& processor) { return has(processor, x86::sse2); }
bool has_sse2_popcnt(const Processor& processor) { return has_sse2(processor) && has(processor, x86::popcnt); }

[[gnu::target("sse2")]] void lay_out_sse2(WordReader& reader, LineComposer& composer) {
  bulk::lay_out<Sse2Traits>(reader, composer);
}

[[gnu::target("sse2")]] void lay_out_sse2_popcnt(WordReader& reader, LineComposer& composer) {
  bulk::lay_out<Sse2PopcntTraits>(reader, composer);
}

} // namespace

extern const Kernel sse2_popcnt_kernel{"sse2-popcnt", has_sse2_popcnt, always, classify_sse2, lay_out_sse2_popcnt};
extern const Kernel sse2_kernel{"sse2", has_sse2, always, classify_sse2, lay_out_sse2};

} // namespace riganda

#endif
