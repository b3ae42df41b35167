#include "word_reader.hpp"

#include <algorithm>

#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#define RIGANDA_X86_KERNELS 1
#include <immintrin.h>
#else
#define RIGANDA_X86_KERNELS 0
#endif

namespace riganda {

namespace {

// Which bytes of 64 are delimiters, and which are zero; bit i stands for
// byte i.
struct Classes {
  std::uint64_t delimiters;
  std::uint64_t zeros;
};

Classes classify_portable(const unsigned char* bytes) {
  Classes classes{0, 0};
  for (std::size_t i = 0; i < window_size; ++i) {
    classes.delimiters |= std::uint64_t{is_delimiter(bytes[i])} << i;
    classes.zeros |= std::uint64_t{bytes[i] == 0} << i;
  }
  return classes;
}

#if RIGANDA_X86_KERNELS

// The SSE2 classifier tests "0x09..0x0D or 0x20" with two comparisons, and
// the AVX2 one looks bytes up by their low four bits. Both rest on the
// delimiter set being exactly this; the assertion keeps them in step.
static_assert(delimiter_bytes == std::array<unsigned char, 6>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20});
inline constexpr char first_control_delimiter = 0x09;
inline constexpr char control_delimiters = 5; // 0x09..0x0D
inline constexpr char space = 0x20;

// Adding 0x80 - 0x09 moves 0x09..0x0D to -128..-124, the bottom of the
// signed range, and every other byte above them; one signed "less than
// -123" then picks the five control delimiters out.
inline constexpr char range_shift = static_cast<char>(0x80 - first_control_delimiter);
inline constexpr char range_top = static_cast<char>(-128 + control_delimiters);

Classes classify_sse2(const unsigned char* bytes) {
  const __m128i shift = _mm_set1_epi8(range_shift);
  const __m128i top = _mm_set1_epi8(range_top);
  const __m128i spaces = _mm_set1_epi8(space);
  const __m128i zero = _mm_setzero_si128();
  Classes classes{0, 0};
  for (std::size_t i = 0; i < window_size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i controls = _mm_cmplt_epi8(_mm_add_epi8(v, shift), top);
    const __m128i delimiters = _mm_or_si128(controls, _mm_cmpeq_epi8(v, spaces));
    classes.delimiters |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(delimiters))} << i;
    classes.zeros |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))} << i;
  }
  return classes;
}

// AVX2 has a byte shuffle, which looks each byte's low four bits up in a
// 16-entry table: the one delimiter with those low bits, or 0x00 where
// there is none. A byte is a delimiter exactly when it equals its entry:
// 0x00 only stands where no byte with those low bits is 0x00, and bytes
// from 0x80 up look up 0x00.
inline constexpr std::array<unsigned char, 16> delimiter_by_low_bits = [] {
  std::array<unsigned char, 16> table{};
  for (const unsigned char delimiter : delimiter_bytes) {
    table[delimiter & 0x0F] = delimiter;
  }
  return table;
}();
static_assert(delimiter_by_low_bits[0x00] == space && delimiter_by_low_bits[0x09] == 0x09 &&
              delimiter_by_low_bits[0x0D] == 0x0D && delimiter_by_low_bits[0x0E] == 0);

__attribute__((target("avx2"))) Classes classify_avx2(const unsigned char* bytes) {
  const __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(delimiter_by_low_bits.data()));
  const __m256i table = _mm256_broadcastsi128_si256(lane);
  const __m256i zero = _mm256_setzero_si256();
  Classes classes{0, 0};
  for (std::size_t i = 0; i < window_size; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    const __m256i delimiters = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
    classes.delimiters |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(delimiters))} << i;
    classes.zeros |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)))} << i;
  }
  return classes;
}

#endif

Classes classify(ScanKind kind, const unsigned char* bytes) {
  switch (kind) {
#if RIGANDA_X86_KERNELS
  case ScanKind::sse2:
    return classify_sse2(bytes);
  case ScanKind::avx2:
    return classify_avx2(bytes);
#endif
  default:
    return classify_portable(bytes);
  }
}

// The marks of one window from its classes, carrying whether the byte
// before the window is a word byte from one window to the next.
WindowMarks marks_of(Classes classes, std::uint64_t& word_before) {
  const std::uint64_t word_bytes = ~classes.delimiters;
  const std::uint64_t marks = word_bytes ^ ((word_bytes << 1) | word_before);
  word_before = word_bytes >> (window_size - 1);
  return {marks, classes.zeros != 0};
}

// Marks `count` whole windows from `bytes`, classifying each with
// `classify_window`. The byte before the first counts as a delimiter: only
// a window opened at a known word start reads the marks below that start,
// and it sets them itself. Always inlined, so that each kind's loop below
// is compiled for that kind's instructions and inlines its classifier.
template <Classes (*classify_window)(const unsigned char*)>
[[gnu::always_inline]] inline void mark_windows(const unsigned char* bytes, std::size_t count, WindowMarks* out) {
  std::uint64_t word_before = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = marks_of(classify_window(bytes + i * window_size), word_before);
  }
}

#if RIGANDA_X86_KERNELS
__attribute__((target("avx2"))) void mark_windows_avx2(const unsigned char* bytes, std::size_t count,
                                                       WindowMarks* out) {
  mark_windows<classify_avx2>(bytes, count, out);
}
#endif

// Marks every whole window of the `size` bytes just read into `bytes`, in
// one pass, so that the short path goes from window to window without
// classifying; returns how many there are. It takes the parts of the
// reader it needs, not the reader, for the reason given at refill().
std::size_t mark_block(ScanKind kind, const unsigned char* bytes, std::size_t size, WindowMarks* out) {
  const std::size_t count = size / window_size;
  switch (kind) {
#if RIGANDA_X86_KERNELS
  case ScanKind::sse2:
    mark_windows<classify_sse2>(bytes, count, out);
    break;
  case ScanKind::avx2:
    mark_windows_avx2(bytes, count, out);
    break;
#endif
  default:
    mark_windows<classify_portable>(bytes, count, out);
    break;
  }
  return count;
}

// Bytes looked at one by one before whole windows are classified: most
// gaps between words are a byte or two, and a window costs more than that.
inline constexpr std::size_t bytewise_lead = 8;

// How many of the `size` bytes at `bytes` are delimiters (`delimiters`
// true) or word bytes (false) before the first byte of the other class.
std::size_t leading_run(ScanKind kind, const unsigned char* bytes, std::size_t size, bool delimiters) {
  std::size_t i = 0;
  const std::size_t lead = std::min(size, bytewise_lead);
  while (i < lead && is_delimiter(bytes[i]) == delimiters) {
    ++i;
  }
  if (i < lead) {
    return i;
  }
  while (size - i >= window_size) {
    const std::uint64_t found = classify(kind, bytes + i).delimiters;
    const std::uint64_t other = delimiters ? ~found : found;
    if (other != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(other));
    }
    i += window_size;
  }
  while (i < size && is_delimiter(bytes[i]) == delimiters) {
    ++i;
  }
  return i;
}

// Reads the next block once the last is used up. False at the end of the
// input (which is then remembered, so that nothing reads past it) and on a
// failed read (which is not: the next request reads again). Always inlined,
// like the destructor: the reader's address then reaches no call, and the
// compiler may keep the open window in registers through the run loop.
[[gnu::always_inline]] inline bool refill(WordReader& reader) {
  if (reader.end_met) {
    return false;
  }
  const platform::ReadResult got = platform::read_some(reader.input, reader.buffer.get(), reader.block_size);
  if (got.failed) {
    reader.any_read_failed = true;
    return false;
  }
  if (got.count == 0) {
    reader.end_met = true;
    return false;
  }
  reader.pos = 0;
  reader.limit = got.count;
  reader.marked_windows = mark_block(reader.kind, reader.buffer.get(), reader.limit, reader.block_marks.get());
  return true;
}

// Moves to the next word byte; false when the input ends first.
bool skip_delimiters(WordReader& reader) {
  while (true) {
    if (reader.pos == reader.limit && !refill(reader)) {
      return false;
    }
    const std::size_t left = reader.limit - reader.pos;
    const std::size_t skipped = leading_run(reader.kind, reader.buffer.get() + reader.pos, left, true);
    reader.pos += skipped;
    if (skipped < left) {
      return true;
    }
  }
}

// Opens the window that holds `pos`, a word byte, when the block marked it
// and it has no zero byte, so that this word and the whole ones after it
// take the short path. The marks below `pos` are passed; `pos` itself gets
// a start mark, since it may be the rest of a run handed out in pieces.
void open_window(WordReader& reader) {
  const std::size_t index = reader.pos / window_size;
  if (index >= reader.marked_windows || reader.block_marks[index].has_zero) {
    return;
  }
  const std::uint64_t at_pos = std::uint64_t{1} << (reader.pos % window_size);
  reader.window = reader.buffer.get() + index * window_size;
  reader.marks = (reader.block_marks[index].marks & ~(at_pos - 1)) | at_pos;
}

// The open window has no whole word left: goes on into the windows after
// it, as long as the block marked them and they hold no zero byte, and takes
// the next word. A word that starts in one window and ends in the next is
// taken from where it starts, since the two lie side by side in the block.
// False when none of this applies; the window is then still one that
// close_window() can read the position from.
bool take_from_next_window(WordReader& reader, WordStore& store) {
  while (true) {
    const std::size_t next_index = static_cast<std::size_t>(reader.window - reader.buffer.get()) / window_size + 1;
    if (next_index >= reader.marked_windows || reader.block_marks[next_index].has_zero) {
      return false;
    }
    const std::uint64_t marks = reader.block_marks[next_index].marks;
    const unsigned char* next = reader.window + window_size;
    if (reader.marks != 0) {
      // A mark left in the old window is the start of a word still running
      // at its end, so the first mark in the new window is that word's end.
      const auto start = static_cast<std::uint32_t>(std::countr_zero(reader.marks));
      const auto end = static_cast<std::uint32_t>(std::countr_zero(marks)); // 64: it runs on past this window too
      const std::size_t length = window_size - start + end;
      if (marks == 0 || length > longest_stored_short_word) {
        return false;
      }
      detail::store_short_word(store, reader.window + start, length);
      reader.window = next;
      reader.marks = marks & (marks - 1);
      return true;
    }
    reader.window = next;
    reader.marks = marks;
    if (detail::take_marked_word(reader, store)) {
      return true;
    }
    if ((marks & (marks - 1)) != 0) {
      return false; // a whole word too long for the short path
    }
    // Only delimiters, or the start of a word that runs on: the next window.
  }
}

// Brings `pos` up to date and closes the window: the next word starts at
// the lowest mark left, or, with none left, nothing but delimiters remain
// up to the window's end.
void close_window(WordReader& reader) {
  if (reader.window == nullptr) {
    return;
  }
  const std::size_t passed = reader.marks != 0 ? static_cast<std::size_t>(std::countr_zero(reader.marks)) : window_size;
  reader.pos = static_cast<std::size_t>(reader.window - reader.buffer.get()) + passed;
  reader.window = nullptr;
  reader.marks = 0;
}

bool has_zero(const unsigned char* bytes, std::size_t size) { return std::memchr(bytes, 0, size) != nullptr; }

// Takes the word that starts at `pos`, whatever its length or bytes, across
// as many reads as it needs. A full store followed by more text is handed
// out as a piece; once the text has ended at a zero byte, the rest of the
// run is taken from the input but has nowhere to go.
bool collect_word(WordReader& reader, WordStore& store) {
  std::size_t stored = 0;
  bool text_ended = false;
  while (true) {
    if (reader.pos == reader.limit && !refill(reader)) {
      break; // the end of the input, or a failed read, ends the word
    }
    const unsigned char* bytes = reader.buffer.get() + reader.pos;
    // Look no further than the store can take (at least one byte, to see
    // whether the run goes on): a long run would otherwise be scanned to its
    // end again for every piece.
    const std::size_t left = reader.limit - reader.pos;
    const std::size_t room = std::max<std::size_t>(piece_capacity - stored, 1);
    const std::size_t run = leading_run(reader.kind, bytes, text_ended ? left : std::min(left, room), false);
    if (run == 0) {
      break; // a delimiter ends the word and stays for the next request
    }
    if (stored == piece_capacity && !text_ended) {
      if (bytes[0] != 0 && !has_zero(store.bytes.data(), stored)) {
        store.bytes[stored] = 0;
        store.length = stored;
        store.continues = true;
        return true;
      }
      text_ended = true;
    }
    if (text_ended) {
      reader.pos += run;
      continue;
    }
    const std::size_t taken = std::min(run, piece_capacity - stored);
    std::memcpy(store.bytes.data() + stored, bytes, taken);
    stored += taken;
    reader.pos += taken;
  }
  store.bytes[stored] = 0;
  const auto* first_zero = static_cast<const unsigned char*>(std::memchr(store.bytes.data(), 0, stored));
  store.length = first_zero != nullptr ? static_cast<std::size_t>(first_zero - store.bytes.data()) : stored;
  store.continues = false;
  return true;
}

} // namespace

bool scan_kind_available(ScanKind kind) {
  switch (kind) {
  case ScanKind::portable:
    return true;
  case ScanKind::sse2:
    return RIGANDA_X86_KERNELS != 0;
  case ScanKind::avx2:
    return RIGANDA_X86_KERNELS != 0 && platform::cpu_has_avx2();
  }
  return false;
}

ScanKind best_scan_kind() {
  if (scan_kind_available(ScanKind::avx2)) {
    return ScanKind::avx2;
  }
  if (scan_kind_available(ScanKind::sse2)) {
    return ScanKind::sse2;
  }
  return ScanKind::portable;
}

WordReader make_word_reader(platform::Input input, std::size_t block_size, ScanKind kind) {
  // The zero-filled room behind the block takes the tail of the fixed-size
  // copy of a word that ends near the block's end.
  return WordReader{.input = input,
                    .buffer = platform::allocate_block<unsigned char>(block_size + short_word_size),
                    .block_marks = platform::allocate_block<WindowMarks>(block_size / window_size),
                    .block_size = block_size,
                    .kind = scan_kind_available(kind) ? kind : ScanKind::portable};
}

namespace detail {

bool next_word_general(WordReader& reader, WordStore& store) {
  if (reader.window != nullptr && take_from_next_window(reader, store)) {
    return true;
  }
  close_window(reader);
  if (!skip_delimiters(reader)) {
    return false;
  }
  open_window(reader);
  if (take_marked_word(reader, store)) {
    return true;
  }
  close_window(reader);
  return collect_word(reader, store);
}

} // namespace detail

} // namespace riganda
