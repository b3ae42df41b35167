// The bytes that mean something to riganda. Every other byte value is
// simply part of a word. The word reader's table and every processor's
// classifier are made from these lists and checked against them, so this
// is the one place where the byte classes are defined.
#pragma once

#include <array>
#include <cstddef>

namespace riganda {

// Tab, line feed, vertical tab, form feed, carriage return and space: the
// only bytes that separate words. Every other value, 0x00, 0x1A and
// 0x80..0xFF included, is a word byte; there is no character set.
inline constexpr std::array<unsigned char, 6> delimiter_bytes{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20};
// A word's text ends at its first zero byte: the word store is a C string.
inline constexpr unsigned char text_end = 0x00;
// A word whose text ends with this byte ends its line and earns a blank line.
inline constexpr unsigned char full_stop = 0x2E;
// Written after every word, whichever delimiter followed it in the input.
inline constexpr unsigned char word_separator = 0x20;
// CR LF on every system, so that the output is the same bytes everywhere.
inline constexpr std::array<unsigned char, 2> line_end{0x0D, 0x0A};

// One entry per byte value, made from the list above: the word reader's
// test, and the reference every classifier is checked against.
inline constexpr std::array<bool, 256> delimiter_table = [] {
  std::array<bool, 256> table{};
  for (const unsigned char delimiter : delimiter_bytes) {
    table[delimiter] = true;
  }
  return table;
}();

constexpr bool is_delimiter(unsigned char byte) { return delimiter_table[byte]; }

// Whether a classifier's own test on one byte finds exactly the delimiters,
// worked through all 256 values: asserted beside the test, so that a change
// to the list, or to the test's constants, that the test does not fit stops
// the build.
template <class Test>
constexpr bool finds_the_delimiters(Test test) {
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<unsigned char>(value);
    if (test(byte) != is_delimiter(byte)) {
      return false;
    }
  }
  return true;
}

// The delimiters as the list holds them, a range of control bytes and then
// the space, for the two classifiers that test for them so (SSE2 and swar):
// each works its test through all 256 byte values, so that a list that no
// longer has this shape stops the build.
inline constexpr unsigned char first_control = delimiter_bytes.front();
inline constexpr auto past_controls = static_cast<unsigned char>(delimiter_bytes[delimiter_bytes.size() - 2] + 1);
inline constexpr unsigned char space = delimiter_bytes.back();

// A byte's low four bits pick its entry of a 16-entry byte lookup.
inline constexpr unsigned char low_four_bits = 0x0F;

// The delimiter with each value of the low four bits, or 0x00 where there
// is none: no two delimiters share their low bits, so a classifier with a
// 16-entry byte lookup (AVX2, NEON) finds a byte's one candidate here and
// compares it with the byte.
inline constexpr std::array<unsigned char, 16> delimiter_by_low_bits = [] {
  std::array<unsigned char, 16> table{};
  for (const unsigned char delimiter : delimiter_bytes) {
    table[delimiter & low_four_bits] = delimiter;
  }
  return table;
}();

// A byte is a delimiter exactly when it equals its entry above. This holds
// for a lookup that gives 0x00 for every byte from 0x80 up, as AVX2's byte
// shuffle does, as well as for one that looks those up by their low bits
// too, as NEON's does: no entry reaches 0x80, so no such byte equals what it
// looks up either way; and 0x00 stands only at low bits that the zero byte
// does not have. Worked through all 256 values, so that a change to the
// delimiter list that the lookup does not fit stops the build.
constexpr bool lookup_by_low_bits_matches() {
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<unsigned char>(value);
    const unsigned char entry = delimiter_by_low_bits[byte & low_four_bits];
    if (entry >= 0x80 || (entry == byte) != is_delimiter(byte)) {
      return false;
    }
  }
  return true;
}
static_assert(lookup_by_low_bits_matches(), "the lookup by low bits must match the delimiter list");

// A rewrite table's reach: NEON's TBX looks up each byte below it and
// leaves every byte from it up as it stands. Two 16-byte registers, the most
// that 32-bit ARM's VTBX takes; enough, since every delimiter but the space
// lies below it, and the space is the separator already.
inline constexpr std::size_t rewrite_reach = 32;

// Each byte below the reach as the classifier writes it: a delimiter becomes
// the separator, any other byte stays itself.
inline constexpr std::array<unsigned char, rewrite_reach> rewrite_table = [] {
  std::array<unsigned char, rewrite_reach> table{};
  for (std::size_t value = 0; value < rewrite_reach; ++value) {
    const auto byte = static_cast<unsigned char>(value);
    table[value] = is_delimiter(byte) ? word_separator : byte;
  }
  return table;
}();

// The rewrite through the table alone (every byte from the reach up kept)
// turns exactly the delimiters into the separator and keeps every other
// byte, so a classifier that rewrites first finds the delimiters as the
// separators among the rewritten bytes, and the full stops and zero bytes
// as they were. Worked through all 256 values, so that a delimiter list that
// the table does not fit stops the build.
constexpr bool rewrite_table_finds_the_delimiters() {
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<unsigned char>(value);
    const unsigned char rewritten = byte < rewrite_reach ? rewrite_table[byte] : byte;
    if ((rewritten == word_separator) != is_delimiter(byte) || (!is_delimiter(byte) && rewritten != byte)) {
      return false;
    }
  }
  return word_separator != full_stop && word_separator != text_end;
}
static_assert(rewrite_table_finds_the_delimiters(), "the rewrite table must rewrite the delimiters alone");

} // namespace riganda
