// The AVX-512 kernel: a window in one 64-byte register, its classes
// compared straight into 64-bit mask registers, and a copy that compresses
// the kept bytes out of the window with VPCOMPRESSB (AVX-512 VBMI2) in
// place of one 64-byte copy per run: one compression per line segment, or,
// in a window with many breaks, a fixed five (with VPERMB and VPERMI2B of
// VBMI, and VPSHUFBITQMB of BITALG). Used only where the processor says it
// has the instructions and the system saves the opmask and 512-bit
// register state; valgrind and qemu-user show no AVX-512, so under them the
// AVX2 kernels are taken.
#include "bulk_layout.hpp"

#if RIGANDA_X86_64_KERNELS // compiled to nothing for other processors (kernels.hpp)

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
// GCC 12's AVX-512 intrinsics give some instructions an uninitialized
// register as their unused source (_mm512_undefined_epi32), which its
// -Wuninitialized then reports inside the header wherever an intrinsic is
// inlined with optimisation and without link-time optimisation: the
// header's own lines are let off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace riganda {

namespace {

// Bit i of a comparison's mask stands for byte i of the register only on a
// little-endian processor, as every x86-64 one is.
static_assert(std::endian::native == std::endian::little);

[[gnu::target("avx512f,avx512bw")]] bool classify_avx512(unsigned char* bytes, std::size_t windows,
                                                         const ClassMasks& masks) {
  const ClassMasks out = masks; // a copy of its own (ClassMasks says why)
  // The byte shuffle looks each byte's low four bits up in
  // delimiter_by_low_bits, in each 16-byte quarter of the register, and
  // gives 0x00 for every byte from 0x80 up: byte_classes.hpp checks that a
  // byte is a delimiter exactly when it equals what it looks up.
  const __m512i table =
      _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(delimiter_by_low_bits.data())));
  // Each byte of a constant vector holds the one value named.
  const __m512i full_stop_vector = _mm512_set1_epi8(static_cast<char>(full_stop));
  const __m512i separator_vector = _mm512_set1_epi8(static_cast<char>(word_separator));
  // The smallest byte seen: zero bytes are rare in text, so their masks
  // are made only when there are some.
  __m512i smallest = _mm512_set1_epi8(-1);
  for (std::size_t w = 0; w < windows; ++w) {
    unsigned char* const window = bytes + w * window_size;
    const __m512i v = _mm512_loadu_si512(window);
    const __mmask64 delimiters = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(table, v), v);
    _mm512_storeu_si512(window, _mm512_mask_blend_epi8(delimiters, v, separator_vector));
    out.delimiters[w] = _cvtmask64_u64(delimiters);
    out.full_stops[w] = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, full_stop_vector));
    smallest = _mm512_min_epu8(smallest, v);
  }
  // A byte that tests as zero against itself is a zero byte.
  if (_mm512_testn_epi8_mask(smallest, smallest) == 0) {
    return false;
  }
  // Through a pointer of its own, which cppcheck does not read as a store
  // into the copy of the pointers.
  std::uint64_t* const zeros = out.zeros;
  for (std::size_t w = 0; w < windows; ++w) {
    const __m512i v = _mm512_loadu_si512(bytes + w * window_size);
    zeros[w] = _cvtmask64_u64(_mm512_testn_epi8_mask(v, v));
  }
  return true;
}

// Stores at `to` the kept bytes of `window` that `kept` marks, moved down
// to its start in order, and zeros after them, 64 bytes in all.
// VPCOMPRESSB waits for its destination register even where every byte of
// it is written; zeroed first, the register is a new one to the processor,
// and one compression need not wait for the one before. The compilers
// compress into a register without zeroing it, so this is written out.
[[gnu::target("avx512f,avx512bw,avx512vbmi2"), gnu::always_inline]] inline void
store_compressed(unsigned char* to, __m512i window, std::uint64_t kept) {
  __m512i packed;
  asm("vpxord %0, %0, %0\n\tvpcompressb %1, %0%{%2%}%{z%}" : "=&v"(packed) : "v"(window), "Yk"(kept));
  _mm512_storeu_si512(to, packed);
}

// Four bytes, of which a line end keeps the first two and a line end with
// its blank line all four, as one number.
constexpr auto two_line_ends_number = std::bit_cast<std::uint32_t>(bulk::two_line_ends);

// A window with many breaks (dense full stops) takes the same work
// whatever its breaks: its kept bytes compressed once, then five slots for
// each, the byte and the two line ends that may follow it, in five
// registers, each compressed again to the slots that are kept. Five slots
// a byte, since a sentence end writes four bytes after its separator.
inline constexpr std::size_t slots_a_byte = 1 + 2 * line_end.size();
// The slots of a window's 64 kept bytes, in registers of 64 bytes.
inline constexpr std::size_t slot_registers = window_size * slots_a_byte / sizeof(__m512i);
// From this many breaks in a window on, the five compressions cost less
// than one a segment.
inline constexpr int breaks_for_slots = 4;

using Bytes64 = std::array<unsigned char, window_size>;
// The bytes of one 64-bit lane of a register.
inline constexpr std::size_t lane_bytes = sizeof(std::uint64_t);

// Slot j of register r stands for kept byte (64r + j) / 5, and its part
// (64r + j) % 5 says what it is: the byte itself (0), or the CR (1, 3) or
// the LF (2, 4) of the line end and the blank line after it.
constexpr std::size_t byte_of_slot(std::size_t r, std::size_t j) { return (r * window_size + j) / slots_a_byte; }
constexpr std::size_t part_of_slot(std::size_t r, std::size_t j) { return (r * window_size + j) % slots_a_byte; }
// The first kept byte of each 8-slot group (one 64-bit lane) of a register.
constexpr std::size_t first_byte_of_lane(std::size_t r, std::size_t j) { return byte_of_slot(r, j - j % lane_bytes); }

using SlotTables = std::array<Bytes64, slot_registers>;
// Where each slot's byte comes from: the compressed kept bytes (0 to 63), or
// the table of line-end bytes beside them (64: CR, 65: LF).
inline constexpr SlotTables slot_sources = [] {
  SlotTables tables{};
  for (std::size_t r = 0; r < slot_registers; ++r) {
    for (std::size_t j = 0; j < window_size; ++j) {
      const std::size_t part = part_of_slot(r, j);
      tables[r][j] = static_cast<unsigned char>(part == 0 ? byte_of_slot(r, j) : window_size + 1 - part % 2);
    }
  }
  return tables;
}();
// For each lane of a register, the flags of the kept bytes from its first
// on, gathered into the lane: byte k of the lane holds the flags of kept
// byte first + k. (A lane's slots reach three kept bytes at most; past the
// 64th, the index wraps, and those flags are never read.)
inline constexpr SlotTables flag_sources = [] {
  SlotTables tables{};
  for (std::size_t r = 0; r < slot_registers; ++r) {
    for (std::size_t j = 0; j < window_size; ++j) {
      tables[r][j] = static_cast<unsigned char>((first_byte_of_lane(r, j) + j % lane_bytes) % window_size);
    }
  }
  return tables;
}();
// For each slot, the bit of its lane that says whether it is kept: the
// flag bit of its part, in its kept byte's flags.
inline constexpr SlotTables flag_bits = [] {
  SlotTables tables{};
  for (std::size_t r = 0; r < slot_registers; ++r) {
    for (std::size_t j = 0; j < window_size; ++j) {
      tables[r][j] =
          static_cast<unsigned char>(lane_bytes * (byte_of_slot(r, j) - first_byte_of_lane(r, j)) + part_of_slot(r, j));
    }
  }
  return tables;
}();
// A kept byte's flags: bit 0 for the byte, bits 1 and 2 for a line end
// after it, bits 3 and 4 for a blank line.
inline constexpr unsigned char kept_flags = 0x01;
inline constexpr unsigned char break_flags = 0x07;
inline constexpr unsigned char sentence_end_flags = 0x1F;

// The instructions of the copy, and of the functions it inlines.
#define RIGANDA_AVX512_COPY "avx512f,avx512bw,avx512vbmi,avx512vbmi2,avx512bitalg,bmi,popcnt"

// Step 6 for a window with many breaks, by the slots above.
[[gnu::target(RIGANDA_AVX512_COPY), gnu::always_inline]] inline unsigned char*
copy_slots(unsigned char* out, const unsigned char* in, std::uint64_t kept, std::uint64_t breaks,
           std::uint64_t sentence_ends) {
  const __m512i window = _mm512_loadu_si512(in);
  __m512i flags = _mm512_set1_epi8(static_cast<char>(kept_flags));
  flags = _mm512_mask_blend_epi8(breaks, flags, _mm512_set1_epi8(static_cast<char>(break_flags)));
  flags = _mm512_mask_blend_epi8(sentence_ends, flags, _mm512_set1_epi8(static_cast<char>(sentence_end_flags)));
  // Past the kept bytes, both are zero: no slot there is kept.
  const __m512i bytes = _mm512_maskz_compress_epi8(kept, window);
  flags = _mm512_maskz_compress_epi8(kept, flags);
  const __m512i line_end_bytes = _mm512_set1_epi16(static_cast<short>(line_end[0] | line_end[1] << 8));
  for (std::size_t r = 0; r < slot_registers; ++r) {
    const __m512i slots = _mm512_permutex2var_epi8(bytes, _mm512_loadu_si512(slot_sources[r].data()), line_end_bytes);
    const __m512i lanes = _mm512_permutexvar_epi8(_mm512_loadu_si512(flag_sources[r].data()), flags);
    const std::uint64_t slots_kept =
        _cvtmask64_u64(_mm512_bitshuffle_epi64_mask(lanes, _mm512_loadu_si512(flag_bits[r].data())));
    store_compressed(out, slots, slots_kept);
    out += bulk::popcount_by_instruction(slots_kept);
  }
  return out;
}

// Step 6 for one window with few breaks, a line segment at a time: the
// kept bytes up to each break, then those after the last. Each segment is
// compressed out of the window and stored as 64 bytes, and a break's line
// end (and blank line after a sentence end) follows as one 4-byte store of
// which two or four bytes are kept: one compression a line, where the copy
// run by run takes one copy for every stretch of kept bytes between
// skipped delimiters. The composer's room takes the 64-byte store of the
// last segment, as it takes the copy of a run from the last kept byte.
[[gnu::target(RIGANDA_AVX512_COPY), gnu::always_inline]] inline unsigned char*
copy_segments(unsigned char* out, const unsigned char* in, std::uint64_t kept, std::uint64_t breaks,
              std::uint64_t sentence_ends) {
  if (bulk::popcount_by_instruction(breaks) >= breaks_for_slots) {
    return copy_slots(out, in, kept, breaks, sentence_ends);
  }
  const __m512i window = _mm512_loadu_si512(in);
  while (breaks != 0) {
    const std::uint64_t segment = kept & (breaks ^ (breaks - 1));
    store_compressed(out, window, segment);
    out += bulk::popcount_by_instruction(segment);
    std::memcpy(out, &two_line_ends_number, sizeof two_line_ends_number);
    const auto end = static_cast<unsigned>(std::countr_zero(breaks));
    out += line_end.size() * (1 + ((sentence_ends >> end) & 1));
    kept &= ~segment;
    breaks &= breaks - 1;
  }
  store_compressed(out, window, kept);
  return out + bulk::popcount_by_instruction(kept);
}

// Step 6 for `count` windows of the chunk from entry `first` on, whose
// bytes start at `in`: a function compiled for the kernel's instructions,
// called once for a chunk, into which the copy's intrinsics are inlined.
[[gnu::target(RIGANDA_AVX512_COPY)]] unsigned char* copy_windows_avx512(unsigned char* out, const unsigned char* in,
                                                                        const bulk::Chunk& chunk, std::size_t first,
                                                                        std::size_t count) {
  for (std::size_t w = first; w < first + count; ++w, in += window_size) {
    out = copy_segments(out, in, chunk.kept[w], chunk.breaks[w], chunk.sentence_ends[w]);
  }
  return out;
}

#undef RIGANDA_AVX512_COPY

// The bits that the lines step takes from the processor's instructions:
// the rare windows, and those after the last group of eight, go the shared
// way, window by window, with these.
struct Avx512Bits {
  [[gnu::always_inline]] static int popcount(std::uint64_t bits) { return bulk::popcount_by_instruction(bits); }
  // PDEP is fast on every processor with AVX-512 VBMI2: Intel's from Ice
  // Lake on and AMD's from Zen 4 on.
  [[gnu::always_inline]] static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return bulk::deposit_by_instruction(picks, bits);
  }
};

// Windows whose lines are found together, one in each 64-bit lane.
inline constexpr std::size_t lines_lanes = window_size / lane_bytes;

// A count of words on a line, below 48, taken modulo the words of a line:
// each step takes 24 or 12 away where that leaves no less than 0 (the
// difference, where it would be below, wraps round to a larger number).
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512i words_left_of(__m512i words) {
  const __m512i twice_a_line = _mm512_set1_epi64(std::int64_t{2} * max_words_per_line);
  const __m512i a_line = _mm512_set1_epi64(max_words_per_line);
  words = _mm512_min_epu64(words, _mm512_sub_epi64(words, twice_a_line));
  return _mm512_min_epu64(words, _mm512_sub_epi64(words, a_line));
}

// Step 4 for the windows of a chunk, eight at a time, one in each lane, as
// lines_of finds them for one (bulk_layout.hpp). The words on the line
// after a window are the words before it and its own, modulo twelve, or,
// where it has a full stop, those after its last: each window's count is
// a function of the one before of one of two shapes, "add v" or "set to v",
// and two such functions one after the other are one of them again. So the
// eight windows' counts come out of three steps across the lanes (by one,
// two and four lanes), each joining a lane's function to the one before it,
// in place of a chain of eight. Each window's twelfth words then come, as
// in lines_of, from the ranks where its lines fill up (a shift of the ranks
// of the first line, in place of the table), deposited with PDEP. A group
// with a line between two full stops, twelve words apart, goes window by
// window.
[[gnu::target("avx512f,avx512cd,avx512vpopcntdq,bmi,bmi2,popcnt")]] int
find_lines_by_eight(bulk::Chunk& chunk, std::size_t count, int words_on_line) {
  const __m512i ones = _mm512_set1_epi64(-1);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i a_line = _mm512_set1_epi64(max_words_per_line);
  const __m512i last_of_a_line = _mm512_set1_epi64(max_words_per_line - 1);
  const __m512i first_line_fills = _mm512_set1_epi64(static_cast<long long>(bulk::fills_from[0]));
  std::size_t w = 1;
  for (; w + lines_lanes <= count + 1; w += lines_lanes) {
    const __m512i separators = _mm512_loadu_si512(&chunk.separators[w]);
    const __m512i sentence_ends = _mm512_loadu_si512(&chunk.sentence_ends[w]);
    const __m512i words = _mm512_popcnt_epi64(separators);
    // Up to and including the first full stop (all, where there is none),
    // and the last (none, where there is none).
    const __m512i through_first = _mm512_xor_si512(sentence_ends, _mm512_add_epi64(sentence_ends, ones));
    const __m512i through_last = _mm512_srlv_epi64(ones, _mm512_lzcnt_epi64(sentence_ends));
    const __m512i inside = _mm512_andnot_si512(through_first, through_last);
    const __m512i words_inside = _mm512_popcnt_epi64(_mm512_andnot_si512(sentence_ends, separators) & inside);
    if (_mm512_cmpge_epu64_mask(words_inside, a_line) != 0) [[unlikely]] {
      for (std::size_t k = w; k < w + lines_lanes; ++k) {
        const bulk::Lines lines =
            bulk::lines_of<Avx512Bits>(chunk.separators[k], chunk.sentence_ends[k], words_on_line);
        chunk.breaks[k] = lines.breaks;
        words_on_line = lines.words_on_line;
      }
      continue;
    }
    const __m512i words_through_first = _mm512_popcnt_epi64(separators & through_first);
    const __m512i words_through_last = _mm512_popcnt_epi64(separators & through_last);
    const __mmask8 stopped = _mm512_test_epi64_mask(sentence_ends, sentence_ends);
    // Each window's function: "set to" where it has a full stop, the words
    // after the last; "add" elsewhere, its words.
    __m512i value = words_left_of(_mm512_mask_sub_epi64(words, stopped, words, words_through_last));
    __mmask8 sets = stopped;
    for (unsigned shift = 1; shift < lines_lanes; shift *= 2) {
      const __m512i before = _mm512_permutexvar_epi64(
          _mm512_sub_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(shift)), value);
      const auto from_lanes = static_cast<__mmask8>(0xFF << shift);
      const __m512i joined = words_left_of(_mm512_add_epi64(value, _mm512_maskz_mov_epi64(from_lanes, before)));
      value = _mm512_mask_mov_epi64(joined, sets, value);
      sets = static_cast<__mmask8>(sets | (sets << shift));
    }
    const __m512i carried = _mm512_set1_epi64(words_on_line);
    const __m512i after = _mm512_mask_mov_epi64(words_left_of(_mm512_add_epi64(value, carried)), sets, value);
    // The words on the line before each window: the count after the one
    // before, the carried count for the first.
    const __m512i before = _mm512_alignr_epi64(after, carried, lines_lanes - 1);
    // The rank where the line that the window begins fills up, and where
    // the line after its last full stop does.
    const __m512i first_fill = _mm512_sub_epi64(last_of_a_line, before);
    const __m512i last_fill = _mm512_mask_add_epi64(first_fill, stopped, words_through_last, last_of_a_line);
    const __m512i before_first_stop = _mm512_sub_epi64(_mm512_sllv_epi64(one, words_through_first), one);
    const __m512i fills = (_mm512_sllv_epi64(first_line_fills, first_fill) & before_first_stop) |
                          _mm512_sllv_epi64(first_line_fills, last_fill);
    std::array<std::uint64_t, lines_lanes> picks;
    _mm512_storeu_si512(picks.data(), fills);
    for (std::size_t k = 0; k < lines_lanes; ++k) {
      chunk.breaks[w + k] =
          chunk.sentence_ends[w + k] | bulk::deposit_by_instruction(picks[k], chunk.separators[w + k]);
    }
    words_on_line = static_cast<int>(_mm_extract_epi64(_mm512_extracti32x4_epi32(after, 3), 1));
  }
  for (; w <= count; ++w) {
    const bulk::Lines lines = bulk::lines_of<Avx512Bits>(chunk.separators[w], chunk.sentence_ends[w], words_on_line);
    chunk.breaks[w] = lines.breaks;
    words_on_line = lines.words_on_line;
  }
  return words_on_line;
}

struct Avx512Traits : Avx512Bits {
  [[gnu::always_inline]] static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return classify_avx512(bytes, windows, out);
  }
  [[gnu::always_inline]] static int find_lines(bulk::Chunk& chunk, std::size_t count, int words_on_line) {
    return find_lines_by_eight(chunk, count, words_on_line);
  }
  [[gnu::always_inline]] static unsigned char* copy_windows(unsigned char* out, const unsigned char* in,
                                                            const bulk::Chunk& chunk, std::size_t first,
                                                            std::size_t count) {
    return copy_windows_avx512(out, in, chunk, first, count);
  }
};

[[gnu::target("avx512f,avx512bw,bmi,bmi2,popcnt")]] void lay_out_avx512(WordReader& reader, LineComposer& composer) {
  bulk::lay_out<Avx512Traits>(reader, composer);
}

// What the kernel's instructions need, by Linux's names and CPUID's bits
// (BMI1, BMI2 and POPCNT are processor.hpp's): AVX-512's registers, opmasks and
// byte instructions, and the system's saving of them.
inline constexpr Feature avx512f{"avx512f", FeatureSet::cpuid_7_ebx, 1U << 16};            // the registers, the opmasks
inline constexpr Feature avx512cd{"avx512cd", FeatureSet::cpuid_7_ebx, 1U << 28};          // VPLZCNTQ
inline constexpr Feature avx512bw{"avx512bw", FeatureSet::cpuid_7_ebx, 1U << 30};          // byte compares and blends
inline constexpr Feature vbmi{"avx512vbmi", FeatureSet::cpuid_7_ecx, 1U << 1};             // VPERMB, VPERMI2B
inline constexpr Feature vbmi2{"avx512_vbmi2", FeatureSet::cpuid_7_ecx, 1U << 6};          // VPCOMPRESSB
inline constexpr Feature bitalg{"avx512_bitalg", FeatureSet::cpuid_7_ecx, 1U << 12};       // VPSHUFBITQMB
inline constexpr Feature vpopcntdq{"avx512_vpopcntdq", FeatureSet::cpuid_7_ecx, 1U << 14}; // VPOPCNTQ
// The system saves the SSE and AVX registers (XCR0's bits 1 and 2), and
// AVX-512's opmasks (5), the upper halves of ZMM0-15 (6) and ZMM16-31 (7):
// without all five, the registers would not survive a switch to another
// thread. Linux names no such thing: it reports the AVX-512 flags only where
// it saves their registers.
inline constexpr Feature zmm_state{"", FeatureSet::saved_state, 0xE6};

bool runs_avx512(const Processor& processor) {
  return std::ranges::all_of(std::array{avx512f, avx512cd, avx512bw, vbmi, vbmi2, bitalg, vpopcntdq, x86::bmi2,
                                        x86::bmi1, x86::popcnt, zmm_state},
                             [&processor](const Feature& feature) { return has(processor, feature); });
}

} // namespace

// PDEP is fast on every processor with AVX-512 VBMI2, Intel's from Ice
// Lake on and AMD's from Zen 4 on: wherever it runs, it is taken.
extern const Kernel avx512_vbmi2_kernel{"avx512-vbmi2", runs_avx512, always, classify_avx512, lay_out_avx512};

} // namespace riganda

#endif
