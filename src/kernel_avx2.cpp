// The AVX2 kernels: 32 bytes at a time, with the bulk layout compiled for
// the bit instructions that come with AVX2 (BMI1, POPCNT). Used only where
// the processor says it has them, and the system saves the AVX registers.
//
// Two entries share the classifier. One finds the twelfth word of a line
// with PDEP (BMI2); PDEP is one fast instruction on Intel processors and on
// AMD's since Zen 3, but microcoded and very slow on earlier AMD ones, so
// there the other entry clears bits one at a time instead.
#include "bulk_layout.hpp"

#if RIGANDA_X86_64_KERNELS // compiled to nothing for other processors (kernels.hpp)

#include <bit>
#include <immintrin.h>

namespace riganda {

namespace {

// The masks' pieces are stored into their bytes of the 64-bit mask, which
// puts bit i of the window's mask at byte i only on a little-endian
// processor, as every x86-64 one is.
static_assert(std::endian::native == std::endian::little);

// Each 32-byte lane's mask goes straight into its half of the window's
// mask; the layout reads the whole mask long after these stores.
[[gnu::target("avx2"), gnu::always_inline]] inline void put_half(std::uint64_t& mask, std::size_t half, __m256i lanes) {
  const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(lanes));
  std::memcpy(reinterpret_cast<unsigned char*>(&mask) + half * sizeof bits, &bits, sizeof bits);
}

[[gnu::target("avx2")]] bool classify_avx2(unsigned char* bytes, std::size_t windows, const ClassMasks& masks) {
  const ClassMasks out = masks; // a copy of its own (ClassMasks says why)
  // The byte shuffle looks each byte's low four bits up in
  // delimiter_by_low_bits, and gives 0x00 for every byte from 0x80 up:
  // byte_classes.hpp checks that a byte is a delimiter exactly when it
  // equals what it looks up.
  const __m256i table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(delimiter_by_low_bits.data())));
  // Each byte of a constant vector holds the one value named.
  const __m256i full_stop_vector = _mm256_set1_epi8(static_cast<char>(full_stop));
  const __m256i separator_vector = _mm256_set1_epi8(static_cast<char>(word_separator));
  // The smallest byte seen: zero bytes are rare in text, so their masks
  // are made only when there are some.
  __m256i smallest = _mm256_set1_epi8(-1);
  for (std::size_t w = 0; w < windows; ++w) {
    for (std::size_t half = 0; half < 2; ++half) {
      auto* const lane = reinterpret_cast<__m256i*>(bytes + w * window_size + half * 32);
      const __m256i v = _mm256_loadu_si256(lane);
      const __m256i delimiters = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
      _mm256_storeu_si256(lane, _mm256_blendv_epi8(v, separator_vector, delimiters));
      put_half(out.delimiters[w], half, delimiters);
      put_half(out.full_stops[w], half, _mm256_cmpeq_epi8(v, full_stop_vector));
      smallest = _mm256_min_epu8(smallest, v);
    }
  }
  const __m256i text_end_vector = _mm256_set1_epi8(static_cast<char>(text_end));
  if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(smallest, text_end_vector)) == 0) {
    return false;
  }
  for (std::size_t w = 0; w < windows; ++w) {
    for (std::size_t half = 0; half < 2; ++half) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + w * window_size + half * 32));
      put_half(out.zeros[w], half, _mm256_cmpeq_epi8(v, text_end_vector));
    }
  }
  return true;
}

inline constexpr Feature avx2{"avx2", FeatureSet::cpuid_7_ebx, 1U << 5};

bool runs_avx2(const Processor& processor) {
  return has(processor, avx2) && has(processor, x86::bmi1) && has(processor, x86::popcnt) &&
         has(processor, x86::avx_state);
}

bool runs_avx2_bmi2(const Processor& processor) { return runs_avx2(processor) && has(processor, x86::bmi2); }

// AMD's designs, and Hygon's built on them, run PDEP in microcode before
// family 0x19 (Zen 3).
bool pdep_is_fast(const Processor& processor) {
  const bool amd_design = made_by(processor, "AuthenticAMD") || made_by(processor, "HygonGenuine");
  return !amd_design || processor.family >= 0x19;
}

struct Avx2Traits {
  [[gnu::always_inline]] static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return classify_avx2(bytes, windows, out);
  }
  // The copy's lane: one register.
  using Lane = unsigned char __attribute__((vector_size(32)));
  [[gnu::always_inline]] static int popcount(std::uint64_t bits) { return bulk::popcount_by_instruction(bits); }
  [[gnu::always_inline]] static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return bulk::deposit_by_counting(picks, bits);
  }
};

struct Avx2Bmi2Traits : Avx2Traits {
  [[gnu::always_inline]] static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return bulk::deposit_by_instruction(picks, bits);
  }
};

[[gnu::target("avx2,bmi,popcnt")]] void lay_out_avx2(WordReader& reader, LineComposer& composer) {
  bulk::lay_out<Avx2Traits>(reader, composer);
}

[[gnu::target("avx2,bmi,bmi2,popcnt")]] void lay_out_avx2_bmi2(WordReader& reader, LineComposer& composer) {
  bulk::lay_out<Avx2Bmi2Traits>(reader, composer);
}

} // namespace

// Where PDEP is slow, the kernel with PDEP still runs (and is tested), but
// the one without is taken.
extern const Kernel avx2_bmi2_kernel{"avx2-bmi2", runs_avx2_bmi2, pdep_is_fast, classify_avx2, lay_out_avx2_bmi2};
extern const Kernel avx2_kernel{"avx2", runs_avx2, always, classify_avx2, lay_out_avx2};

} // namespace riganda

#endif
