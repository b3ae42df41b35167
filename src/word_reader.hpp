// WordReader: cuts the input into words, one per request.
//
// A word is a maximal run of word bytes; the six delimiter bytes below
// separate words and are otherwise dropped. The reader takes the input
// once, front to back, through a read-ahead block, and never reads again
// once a read has reported the end of the input.
#pragma once

#include "platform.hpp"

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace riganda {

// Tab, line feed, vertical tab, form feed, carriage return and space: the
// only bytes that separate words. Every other value, 0x00, 0x1A and
// 0x80..0xFF included, is a word byte; there is no character set.
inline constexpr std::array<unsigned char, 6> delimiter_bytes{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20};

// One entry per byte value, made from the list above: a lookup is the
// cheapest test for the byte-at-a-time paths.
inline constexpr std::array<bool, 256> delimiter_table = [] {
  std::array<bool, 256> table{};
  for (const unsigned char delimiter : delimiter_bytes) {
    table[delimiter] = true;
  }
  return table;
}();

constexpr bool is_delimiter(unsigned char byte) { return delimiter_table[byte]; }

// The caller's buffer for one word: up to 255 word bytes and the zero byte
// after them.
inline constexpr std::size_t word_store_size = 256;
// The most word bytes one request delivers; a longer run comes in pieces.
inline constexpr std::size_t piece_capacity = word_store_size - 1;
// Reads of 64 KiB keep the cost of a system call below one per ten
// thousand words while the block still sits in the L2 cache.
inline constexpr std::size_t read_block_size = std::size_t{64} * 1024;
// Bytes classified together: one bit each in a 64-bit mask.
inline constexpr std::size_t window_size = 64;
// Words up to this length, nearly every word of prose, are moved with one
// fixed-size copy, a single 16-byte move on any x86-64. The read-ahead
// block and the store leave this much room past any word.
inline constexpr std::size_t short_word_size = 16;
// The longest word the reader's short path takes: with its zero byte it
// fits the one 16-byte store below.
inline constexpr std::size_t longest_stored_short_word = short_word_size - 1;

// The word store. `bytes` holds the word's bytes as they came, then a zero
// byte. The word's text is what stands before the first zero byte; its
// length is kept so that nobody has to search for it again.
struct WordStore {
  std::array<unsigned char, word_store_size> bytes{};
  std::size_t length = 0;
  // A run longer than the store arrives as several requests: every piece
  // but the last is full and has `continues` set; together they are one
  // word, so no separator or count falls between them.
  bool continues = false;
};

using Word = std::span<const unsigned char>;

inline Word word_of(const WordStore& store) { return {store.bytes.data(), store.length}; }

// How the reader classifies many bytes at once. Every kind gives the same
// words; only the speed differs.
enum class ScanKind : std::uint8_t { portable, sse2, avx2 };

bool scan_kind_available(ScanKind kind);
// The fastest kind this build and this processor can run.
ScanKind best_scan_kind();

// What the reader learns of one 64-byte window of the block when the block
// is read: `marks` has a bit at every change between delimiter and word
// byte, counted across the whole block, so the bits alternate word start,
// word end; `has_zero` tells that the window holds a zero byte, which cuts
// a word's text short and is the general path's job.
struct WindowMarks {
  std::uint64_t marks;
  bool has_zero;
};

struct WordReader {
  platform::Input input;
  // The read-ahead block, with room behind it for the fixed-size copies.
  platform::Block<unsigned char> buffer;
  // One entry for every whole window of the block, made at the read.
  platform::Block<WindowMarks> block_marks;
  std::size_t block_size;
  std::size_t pos = 0;            // the next byte to be taken, while no window is open
  std::size_t limit = 0;          // bytes of the block that hold input
  std::size_t marked_windows = 0; // whole windows in those bytes
  // An open window: the 64 bytes at `window`, with the marks not yet
  // passed. While it is open `pos` is not kept up to date: the next word
  // starts at the lowest mark, and past the last mark there are only
  // delimiters. A window is only opened when it has no zero byte.
  const unsigned char* window = nullptr;
  std::uint64_t marks = 0;
  ScanKind kind;
  bool end_met = false;
  // Only for the exit status: a failed read changes nothing else.
  bool any_read_failed = false;
  // Inlined wherever a reader ends, so that no call is handed the reader's
  // address (see refill() for why that matters).
  [[gnu::always_inline]] ~WordReader() = default;
};

WordReader make_word_reader(platform::Input input, std::size_t block_size = read_block_size,
                            ScanKind kind = best_scan_kind());

inline bool at_end(const WordReader& reader) { return reader.end_met; }

namespace detail {

bool next_word_general(WordReader& reader, WordStore& store);

// Sixteen bytes as one value: GCC and Clang keep it in a vector register on
// every target that has one, so the copy below is a load, an AND and a
// store.
using Bytes16 = unsigned char __attribute__((vector_size(short_word_size)));

// Sixteen 0xFF then sixteen 0x00: the 16 bytes from `keep_mask_window +
// 16 - n` keep the first n bytes of 16 and clear the rest. One 32-byte
// table, slid over, serves every length.
inline constexpr auto keep_mask_window = [] {
  std::array<unsigned char, 2 * short_word_size> window{};
  for (std::size_t i = 0; i < short_word_size; ++i) {
    window[i] = 0xFF;
  }
  return window;
}();

// Puts a short word into the store with one 16-byte store that holds the
// word and zeros after it, so the composer's 16-byte load of the store is
// served from that one store (a load that spans two recent stores waits for
// both to reach the cache). The word's 16-byte load may take bytes past the
// word; the read-ahead block has room for them.
inline void store_short_word(WordStore& store, const unsigned char* word, std::size_t length) {
  // The zero byte is among the cleared ones: at most 15 bytes are kept.
  assert(length <= longest_stored_short_word);
  Bytes16 bytes;
  Bytes16 keep;
  std::memcpy(&bytes, word, short_word_size);
  std::memcpy(&keep, keep_mask_window.data() + short_word_size - length, short_word_size);
  bytes &= keep;
  std::memcpy(store.bytes.data(), &bytes, short_word_size);
  store.length = length;
  store.continues = false;
}

// The common case, kept small enough to inline into the run loop: the next
// word lies whole inside the open window and is short.
inline bool take_marked_word(WordReader& reader, WordStore& store) {
  const std::uint64_t marks = reader.marks;
  const std::uint64_t after_start = marks & (marks - 1);
  if (after_start == 0) {
    return false; // no window, no word left in it, or its end lies past it
  }
  // Through 32 bits: a bit index needs no sign extension on its way to
  // being an offset.
  const auto start = static_cast<std::uint32_t>(std::countr_zero(marks));
  const auto end = static_cast<std::uint32_t>(std::countr_zero(after_start));
  const std::size_t length = end - start;
  // Written as the composer tests its own bound (a word here is never
  // empty), so that once this is inlined next to it the compiler can drop
  // the composer's test.
  if (length - 1 >= longest_stored_short_word) {
    return false;
  }
  store_short_word(store, reader.window + start, length);
  reader.marks = after_start & (after_start - 1);
  return true;
}

} // namespace detail

// Puts the next word into `store`; false when no word is left (the input
// ended, or a read failed, before a word byte came).
inline bool next_word(WordReader& reader, WordStore& store) {
  return detail::take_marked_word(reader, store) || detail::next_word_general(reader, store);
}

} // namespace riganda
