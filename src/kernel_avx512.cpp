// The AVX-512 kernel: a whole window in one register. The classifier's
// comparisons give the window's masks directly, and the delimiters are
// written over with one masked store. The layout packs each line's kept
// bytes of a window into a register with one byte compress (VBMI2) and
// stores the register with an ordinary store: the compress into memory is
// very slow on some processors (AMD Zen 4), the one into a register is not.
// Used only where the processor has AVX-512 BW and VBMI2 and the system
// saves the ZMM registers.
#include "bulk_layout.hpp"

#if RIGANDA_X86_64_KERNELS // compiled to nothing for other processors (kernels.hpp)

#include <cpuid.h>
#include <immintrin.h>

namespace riganda {

namespace {

// The lookup table once for each of the byte shuffle's four 16-byte lanes.
inline constexpr auto delimiter_by_low_bits_in_each_lane = [] {
  std::array<unsigned char, 64> table{};
  for (std::size_t i = 0; i != table.size(); ++i) {
    table[i] = delimiter_by_low_bits[i % delimiter_by_low_bits.size()];
  }
  return table;
}();

// The byte shuffle works on each 16-byte lane, looking each byte's low four
// bits up in delimiter_by_low_bits and giving 0x00 for every byte from 0x80
// up, as AVX2's does; the test that this finds the delimiters exactly is
// worked through all 256 values in kernel_avx2.cpp, and the kernel tests
// hold this classifier to the scalar one.
[[gnu::target("avx512f,avx512bw")]] bool classify_avx512(unsigned char* bytes, std::size_t windows,
                                                         const ClassMasks& masks) {
  // A copy, so that the stores through one array cannot be taken to move
  // the others: the pointers stay in registers.
  const ClassMasks out = masks;
  const __m512i table = _mm512_loadu_si512(delimiter_by_low_bits_in_each_lane.data());
  const __m512i periods = _mm512_set1_epi8(static_cast<char>(full_stop));
  const __m512i separators = _mm512_set1_epi8(static_cast<char>(word_separator));
  std::uint64_t zeros = 0;
  for (std::size_t w = 0; w < windows; ++w) {
    unsigned char* const window = bytes + w * window_size;
    const __m512i v = _mm512_loadu_si512(window);
    const __mmask64 delimiters = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(table, v), v);
    _mm512_mask_storeu_epi8(window, delimiters, separators);
    const __mmask64 zero_bytes = _mm512_testn_epi8_mask(v, v);
    out.delimiters[w] = delimiters;
    out.full_stops[w] = _mm512_cmpeq_epi8_mask(v, periods);
    out.zeros[w] = zero_bytes;
    zeros |= zero_bytes;
  }
  return zeros != 0;
}

// PDEP itself, written as the one instruction (see kernel_avx2.cpp).
[[gnu::always_inline]] inline std::uint64_t deposit_by_instruction(std::uint64_t picks, std::uint64_t bits) {
  std::uint64_t picked = 0;
  asm("pdepq %2, %1, %0" : "=r"(picked) : "r"(picks), "rm"(bits));
  return picked;
}

// The system saves the opmask registers and both halves of every ZMM
// register (XCR0 bits 5, 6 and 7), besides the SSE and AVX state (bits 1
// and 2); without that a ZMM register would not survive a task switch.
inline constexpr unsigned zmm_state = 0xE6;

std::uint64_t enabled_state() {
  unsigned eax = 0;
  unsigned edx = 0;
  asm volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (std::uint64_t{edx} << 32) | eax;
}

bool runs_avx512() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  // OSXSAVE: the system has enabled XGETBV, so the state can be asked.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) {
    return false;
  }
  if ((enabled_state() & zmm_state) != zmm_state) {
    return false;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  const bool avx512 = (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0 && (ecx & bit_AVX512VBMI2) != 0;
  const bool bits = (ebx & bit_BMI) != 0 && (ebx & bit_BMI2) != 0;
  return avx512 && bits && __builtin_cpu_supports("popcnt") != 0;
}

// Not yet the program's choice: its speed against the AVX2 kernels has not
// been measured on a processor that has it (bench/bench.py --kernel-times
// does), and a kernel is chosen only where it is known to pay.
bool not_yet_measured() { return false; }

struct Avx512 {
  [[gnu::always_inline]] static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return classify_avx512(bytes, windows, out);
  }
  // Windows whose words are found at once (bulk_layout.hpp).
  static constexpr std::size_t side_by_side = 4;
  using Lane = bulk::Lane64;
  [[gnu::always_inline]] static int popcount(std::uint64_t bits) { return std::popcount(bits); }
  [[gnu::always_inline]] static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return deposit_by_instruction(picks, bits);
  }
  // A window goes out a line at a time: each line's kept bytes packed into
  // one register and stored, then its line ends; no stretch of dropped
  // bytes costs a copy of its own. A window of text has at most one line
  // end or two, so two lines are written whatever the window holds (the
  // second often empty), and only the rare window with more takes a loop.
  // (The whole loop lives here, compiled for AVX-512, since the layout's
  // own is compiled for no instruction set in particular.)
  [[gnu::target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")]] static unsigned char*
  write_windows(const unsigned char* in, const bulk::Stretch& stretch, std::size_t count, unsigned char* out,
                LineComposer& composer) {
    unsigned char* block = composer.block.data();
    unsigned char* block_end = block + composer.block.size();
    for (std::size_t i = 0; i < count; ++i, in += window_size) {
      const __m512i window = _mm512_loadu_si512(in);
      Lines lines{.kept = stretch.kept[i], .breaks = stretch.breaks[i]};
      out = write_line(out, window, lines, stretch.full_stops[i]);
      out = write_line(out, window, lines, stretch.full_stops[i]);
      while (lines.kept != 0) {
        out = write_line(out, window, lines, stretch.full_stops[i]);
      }
      if (out >= block_end) {
        composer.used = static_cast<std::size_t>(out - block);
        flush_output(composer);
        // The flush may give the composer another block: taken afresh.
        block = composer.block.data();
        block_end = block + composer.block.size();
        out = block;
      }
    }
    return out;
  }

  // What is left of a window to write.
  struct Lines {
    std::uint64_t kept;
    std::uint64_t breaks;
  };

  // The kept bytes up to and including the next break, or all that are
  // left after the last, then the line ends, stored always and kept only
  // after a break: none after the last line, one after a break, two after
  // a full stop.
  [[gnu::target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt"), gnu::always_inline]] static unsigned char*
  write_line(unsigned char* out, __m512i window, Lines& lines, std::uint64_t full_stops) {
    const std::uint64_t line = lines.kept & bulk::through_lowest_bit(lines.breaks);
    // What lies past the packed bytes is the window's own, and later output
    // goes over it. (Bochs 2.7, on which this kernel is tested here, packs
    // nothing at all under a full mask when the rest is to be zeroed.)
    _mm512_storeu_si512(out, _mm512_mask_compress_epi8(window, line, window));
    out += std::popcount(line);
    const std::uint64_t line_break = bulk::lowest_bit(lines.breaks);
    std::memcpy(out, bulk::two_line_ends.data(), bulk::two_line_ends.size());
    out += line_end.size() *
           (static_cast<std::size_t>(line_break != 0) + static_cast<std::size_t>((full_stops & line_break) != 0));
    lines.kept &= ~line;
    lines.breaks &= lines.breaks - 1;
    return out;
  }
};

[[gnu::target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")]] void lay_out_avx512(WordReader& reader,
                                                                                    LineComposer& composer) {
  bulk::lay_out<Avx512>(reader, composer);
}

} // namespace

extern const Kernel avx512_kernel{"avx512", runs_avx512, not_yet_measured, classify_avx512, lay_out_avx512};

} // namespace riganda

#endif
