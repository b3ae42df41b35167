// The bulk layout: the bytes that WordReader and LineComposer give word by
// word, made many words at a time.
//
// The input is seen in windows of 64 bytes. A kernel's classifier turns a
// window into masks (delimiters, full stops, zero bytes) and writes every
// delimiter byte over with the separator. From those masks a few word-wide
// operations find, for the whole window at once:
//
//   separators  the first delimiter after each word, kept: it is written
//               as the word's space, since the classifier made it one;
//   text        the bytes of each word up to its first zero byte, kept;
//   full stops  the separators of words whose text ends with 0x2E.
//
// Every other byte is dropped. Lines end after chosen separators: every
// full stop, and the twelfth word of a line, found by counting separators.
// The window is then copied out as a few stretches of kept bytes, with a
// line end stored after each stretch that closes a line.
//
// The layout works only on what the reader already holds, and never reads
// but to pass over the end of a word that has nothing left to write. It
// stops at the last point where the word-by-word path can carry on as if it
// had done everything before: just after a delimiter, or inside a word
// whose text is still open, before a byte that belongs to that text. There
// the reader takes over, reads the next block and hands on the word that
// straddles the two; then the layout goes on with the new block. The two
// paths share their state (the reader's position, the composer's block and
// word count), so each can take over from the other there. Inside a word
// the layout needs nothing more: nothing of the word but its text has been
// written, so the rest of it reads as a word of its own.
//
// This header is included by each kernel's file, which compiles lay_out()
// for its own instruction set.
#pragma once

#include "kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace riganda::bulk {

// Windows classified in one go, then laid out: 4 KiB of input whose masks
// stay in the L1 cache, far enough ahead that the layout's reads of the
// rewritten bytes never wait for the classifier's writes to them.
inline constexpr std::size_t chunk_windows = 64;

// What the bytes before a window tell the window, one bit each (0 or 1),
// all about the byte just before it.
struct Carry {
  std::uint64_t word = 0; // it is a word byte,
  std::uint64_t text = 0; // of a word whose text is still open (no zero byte yet);
  std::uint64_t stop = 0; // its word's text, open or ended, ends with a full stop so far.
};

// A window's words, as masks; bit i stands for byte i.
struct WindowWords {
  std::uint64_t separators;
  std::uint64_t text;
  std::uint64_t full_stops; // the separators of words that end a sentence
};

// The words of any window.
[[gnu::always_inline]] inline WindowWords words_of(const WindowClasses& classes, Carry& carry) {
  const std::uint64_t word_bytes = ~classes.delimiters;
  const std::uint64_t after_word = (word_bytes << 1) | carry.word;
  const std::uint64_t separators = classes.delimiters & after_word;
  const std::uint64_t starts = word_bytes & ~after_word;
  // Each word's text runs from its start through the non-zero bytes after
  // it: adding the start to those bytes carries through exactly that run
  // and clears it. The carry in continues an open text from the window
  // before; the top bit tells the next window.
  const std::uint64_t nonzero = word_bytes & ~classes.zeros;
  const std::uint64_t text = nonzero & ~(nonzero + (starts | carry.text));
  // A full stop as the last byte of a text marks the byte after the text.
  // That is the separator, unless the text ended at a zero byte; then the
  // mark is carried through the dropped bytes, which are all word bytes, to
  // the separator at their end, and out of the window when they run on. A
  // mark carried in lands on a byte of text only when the text goes on, and
  // is then cleared like any other.
  const std::uint64_t dropped = word_bytes & ~text;
  const std::uint64_t periods = text & classes.full_stops;
  const std::uint64_t after_period = ((periods << 1) | carry.stop) & ~text;
  std::uint64_t carried = 0;
  const bool stop_runs_on = __builtin_add_overflow(dropped, after_period, &carried);
  carry = {.word = word_bytes >> 63, .text = text >> 63, .stop = (periods >> 63) | stop_runs_on};
  return {.separators = separators, .text = text, .full_stops = carried & separators};
}

// The lowest set bit alone; every bit up to and including it (every bit
// when there is none); the bits above it.
constexpr std::uint64_t lowest_bit(std::uint64_t bits) { return bits & (0 - bits); }
constexpr std::uint64_t through_lowest_bit(std::uint64_t bits) { return bits ^ (bits - 1); }
constexpr std::uint64_t above_lowest_bit(std::uint64_t bits) { return ~through_lowest_bit(bits); }
// Every bit up to and including the highest set bit; bit 0 alone when
// there is none. (The bit added keeps the count of leading zeros below 64,
// which every processor's instruction for it handles without a test for
// zero.)
constexpr std::uint64_t through_highest_bit(std::uint64_t bits) {
  return ~std::uint64_t{0} >> std::countl_zero(bits | 1);
}
// The index of the lowest set bit of bits that are not all zero.
constexpr unsigned lowest_bit_index(std::uint64_t bits) { return static_cast<unsigned>(__builtin_ctzll(bits)); }

// Entry k marks every twelfth rank from rank k on: where lines fill up,
// by rank, when the first line fills at word k.
inline constexpr auto twelfths_from = [] {
  std::array<std::uint64_t, 64> table{};
  for (std::size_t from = 0; from != table.size(); ++from) {
    for (std::size_t rank = from; rank < 64; rank += max_words_per_line) {
      table[from] |= std::uint64_t{1} << rank;
    }
  }
  return table;
}();

// A window holds at most this many words: each needs a word byte and the
// separator after it.
inline constexpr unsigned most_words_per_window = window_size / 2;

// (count % 12) for every count the layout meets: words already on the line
// and the words of one window.
inline constexpr auto words_left_on_line = [] {
  std::array<std::uint8_t, max_words_per_line + most_words_per_window> table{};
  for (std::size_t count = 0; count != table.size(); ++count) {
    table[count] = static_cast<std::uint8_t>(count % max_words_per_line);
  }
  return table;
}();

// Where the lines of a window end: a mask of the separators that a line end
// follows, and the words on the line after the window.
struct Lines {
  std::uint64_t breaks;
  int words_on_line;
};

// One line end at a time: the first full stop, unless the twelfth word of
// the line comes before it. For the rare windows where a line fills up
// between two full stops; kept out of line, so that the loops around the
// common cases keep their registers.
template <class Kernel>
[[gnu::noinline]] inline Lines lines_one_at_a_time(const WindowWords& words, int words_on_line) {
  std::uint64_t breaks = 0;
  std::uint64_t rest = words.separators;
  while (true) {
    const std::uint64_t sentence_ends = words.full_stops & rest;
    const int up_to_stop = Kernel::popcount(rest & through_lowest_bit(sentence_ends));
    std::uint64_t line_break = lowest_bit(sentence_ends);
    if (words_on_line + up_to_stop >= max_words_per_line) {
      line_break = Kernel::deposit(std::uint64_t{1} << (max_words_per_line - 1 - words_on_line), rest);
    } else if (sentence_ends == 0) {
      return {breaks, words_on_line + up_to_stop};
    }
    breaks |= line_break;
    words_on_line = 0;
    rest &= above_lowest_bit(line_break);
  }
}

// The lines of a window with several full stops, in one fixed sequence.
// Counting starts again after every full stop, so lines fill up only before
// the first full stop (every twelfth word, counted on from the line the
// window began on) and after the last (every twelfth word from it). Between
// two full stops a line fills up only if twelve other words stand there,
// which takes more words than a window of text holds; such windows go one
// line end at a time.
template <class Kernel>
[[gnu::always_inline]] inline Lines lines_of_sentences(const WindowWords& words, int words_on_line) {
  const std::uint64_t separators = words.separators;
  const std::uint64_t stops = words.full_stops;
  const std::uint64_t before_first_stop = lowest_bit(stops) - 1;
  const std::uint64_t through_last_stop = through_highest_bit(stops);
  if (Kernel::popcount(separators & ~stops & ~before_first_stop & through_last_stop) >= max_words_per_line) {
    return lines_one_at_a_time<Kernel>(words, words_on_line);
  }
  const auto first_stop = static_cast<unsigned>(Kernel::popcount(separators & before_first_stop));
  const auto after_last_stop = static_cast<unsigned>(Kernel::popcount(separators & ~through_last_stop));
  const unsigned last_stop = static_cast<unsigned>(Kernel::popcount(separators)) - after_last_stop - 1;
  const std::uint64_t fills = (twelfths_from[static_cast<unsigned>(max_words_per_line - 1 - words_on_line)] &
                               ((std::uint64_t{1} << first_stop) - 1)) |
                              twelfths_from[last_stop + max_words_per_line];
  return {stops | Kernel::deposit(fills, separators), words_left_on_line[after_last_stop]};
}

// Where the lines of a window end, after `words_on_line` words already on
// the line it begins. A full stop ends a line wherever it falls, and the
// twelfth word of a line ends it unless a full stop came first. The
// kernel's `deposit(picks, bits)` gives the set bits of `bits` that `picks`
// chooses by their rank: bit k of `picks` stands for the kth set bit of
// `bits`.
//
// A window with no full stop or one, nearly every window of text, takes
// one fixed sequence: whether it has a full stop is a toss-up from window
// to window in prose, and a wrong guess at a branch would cost more than
// the few operations that make both cases come out of the same steps.
template <class Kernel>
[[gnu::always_inline]] inline Lines lines_of(const WindowWords& words, int words_on_line) {
  const std::uint64_t separators = words.separators;
  const std::uint64_t stops = words.full_stops;
  if ((stops & (stops - 1)) != 0) [[unlikely]] {
    return lines_of_sentences<Kernel>(words, words_on_line);
  }
  // The full stop's rank; without one, the number of words, which puts it
  // past them all.
  const auto stop = static_cast<unsigned>(Kernel::popcount(separators & (stops - 1)));
  const auto count = static_cast<unsigned>(Kernel::popcount(separators));
  // The words that fill a line, by rank: before the full stop, the line the
  // window began on fills at its twelfth word; after it, the line that
  // begins there fills at its twelfth.
  const std::uint64_t fills = (twelfths_from[static_cast<unsigned>(max_words_per_line - 1 - words_on_line)] &
                               ((std::uint64_t{1} << stop) - 1)) |
                              twelfths_from[stop + max_words_per_line];
  const unsigned carried = stops == 0 ? static_cast<unsigned>(words_on_line) + count : count - stop - 1;
  return {stops | Kernel::deposit(fills, separators), words_left_on_line[carried]};
}

// Four bytes, of which a line end keeps the first two and a line end with
// its blank line all four.
inline constexpr std::array<unsigned char, 4> two_line_ends{line_end[0], line_end[1], line_end[0], line_end[1]};

// A 64-byte copy in lanes of the kernel's vector width, each lane one load
// and one store. (GCC's own inline memcpy of 64 bytes uses 16-byte moves
// under its generic tuning, and a lane wider than the instruction set's
// registers would go through the stack.)
template <class Lane>
[[gnu::always_inline]] inline void copy_64(unsigned char* to, const unsigned char* from) {
  constexpr std::size_t count = window_size / sizeof(Lane);
  std::array<Lane, count> lanes;
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&lanes[i], from + i * sizeof(Lane), sizeof(Lane));
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(to + i * sizeof(Lane), &lanes[i], sizeof(Lane));
  }
}

// A window read whole starts at most one byte before the end of the input,
// and a stretch copied from inside it reads 64 bytes from its start: the
// room behind the read block must take both.
static_assert(read_room >= 2 * window_size - 1, "the read block's room must take a window and a copy out of it");
// The composer's room takes what one window may add once the block is full:
// a copy of 64 bytes from the last kept byte, and two line ends after each
// of its at most 32 words.
static_assert(write_room >= window_size + std::size_t{32} * 2 * line_end.size() + window_size);
// The most one window writes: all its bytes, and two line ends after each
// of its at most 32 words.
inline constexpr std::size_t most_per_window = window_size + std::size_t{32} * 2 * line_end.size();

// Vector types for those lanes.
using Lane8 = std::uint64_t;
using Lane16 = unsigned char __attribute__((vector_size(16)));
using Lane32 = unsigned char __attribute__((vector_size(32)));
using Lane64 = unsigned char __attribute__((vector_size(64)));

// What the copy needs of a window: its stretches of kept bytes, and where
// its lines end. A stretch starts after a dropped byte or a line end, and
// ends before a dropped byte or with a line end.
struct WindowPlan {
  std::uint64_t starts;     // the first byte of each stretch
  std::uint64_t ends;       // the last byte of each
  std::uint64_t breaks;     // the separators that a line end follows
  std::uint64_t full_stops; // those that a blank line follows as well
};

// Copies the kept bytes of the window at `in` to `out`, with a line end
// after every break; returns the new end of the output. Each stretch goes
// with one fixed 64-byte copy: the reader's and the
// composer's room behind their blocks take what the copy reads and writes
// past it.
template <class Kernel>
[[gnu::always_inline]] inline unsigned char* write_window(unsigned char* out, const unsigned char* in,
                                                          const WindowPlan& plan) {
  std::uint64_t starts = plan.starts;
  std::uint64_t ends = plan.ends;
  while (starts != 0) {
    const unsigned first = lowest_bit_index(starts);
    const unsigned last = lowest_bit_index(ends);
    copy_64<typename Kernel::Lane>(out, in + first);
    // In two steps, so that the compiler folds the one into an address.
    out += last + 1;
    out -= first;
    // A line end, and a blank line after a full stop, as one 4-byte store of
    // which two or four bytes are kept. Taking it only after a break costs
    // a branch a stretch, which is cheaper than storing one after every
    // stretch and counting those kept: that was measured as more
    // instructions and no less time, even where lines end most often.
    if ((plan.breaks >> last) & 1) {
      std::memcpy(out, two_line_ends.data(), two_line_ends.size());
      out += line_end.size() * (1 + ((plan.full_stops >> last) & 1));
    }
    starts &= starts - 1;
    ends &= ends - 1;
  }
  return out;
}

// The last point in the window where the word-by-word path can take over,
// as the number of bytes before it (0 to 64), or -1 when there is none: the
// window's first `held` bytes hold input, `before` is what the window before
// carried, and `words` are this window's.
[[gnu::always_inline]] inline int last_handover(const WindowClasses& classes, const Carry& before,
                                                const WindowWords& words, unsigned held) {
  const std::uint64_t input = held == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << held) - 1;
  const std::uint64_t delimiters = classes.delimiters & input;
  if (held == 64 && (delimiters >> 63) != 0) {
    return 64;
  }
  // Just after a delimiter; or before a byte of an open text, where the
  // reader takes the rest of the word as a word of its own (the text so far
  // holds no zero byte, and what follows adds to it); or at the start, when
  // the window follows a delimiter.
  const std::uint64_t open_text_goes_on = ((words.text << 1) | before.text) & ~classes.delimiters & ~classes.zeros;
  const std::uint64_t points = (delimiters << 1) | (open_text_goes_on & input) | (before.word ^ 1);
  return points == 0 ? -1 : 63 - std::countl_zero(points);
}

// The masks of a stretch of windows, one array per kind, entry w for window
// w: what the classifier found, then the words and the lines. Each pass
// over the stretch does one thing for all its windows, which keeps each
// loop small enough for the processor's registers, and lets the words of
// neighbouring windows be found side by side.
struct Stretch {
  std::array<std::uint64_t, chunk_windows> delimiters{};
  std::array<std::uint64_t, chunk_windows> periods{}; // bytes 0x2E, in words or not
  std::array<std::uint64_t, chunk_windows> zeros{};
  std::array<std::uint64_t, chunk_windows> separators{};
  std::array<std::uint64_t, chunk_windows> full_stops{}; // separators of words that end a sentence
  std::array<std::uint64_t, chunk_windows> kept{};
  std::array<std::uint64_t, chunk_windows> breaks{};
  std::array<std::uint64_t, chunk_windows> starts{};
  std::array<std::uint64_t, chunk_windows> ends{};

  ClassMasks classes() { return {delimiters.data(), periods.data(), zeros.data()}; }
  [[nodiscard]] WindowPlan plan(std::size_t w) const { return {starts[w], ends[w], breaks[w], full_stops[w]}; }
};

// Windows whose words are found at once make one vector of masks: four, as
// wide as AVX2's registers, or two for SSE2's and NEON's (the kernel says
// which, as `side_by_side`).
using Masks2 = std::uint64_t __attribute__((vector_size(2 * sizeof(std::uint64_t))));
using Masks4 = std::uint64_t __attribute__((vector_size(4 * sizeof(std::uint64_t))));
template <std::size_t Windows>
struct MasksFor;
template <>
struct MasksFor<2> {
  using type = Masks2;
};
template <>
struct MasksFor<4> {
  using type = Masks4;
};
template <std::size_t Windows>
using MasksOf = typename MasksFor<Windows>::type;

// The masks of the window before each of `masks`: the last of `before`,
// then all but the last of `masks`. (The vector comes back through a
// reference: returned, a vector wider than the registers of the instruction
// set compiled for would pass differently from one file to the next.)
template <class Masks>
[[gnu::always_inline]] inline void one_window_on(const Masks& before, const Masks& masks, Masks& shifted) {
  if constexpr (sizeof(Masks) == sizeof(Masks4)) {
    shifted = __builtin_shufflevector(before, masks, 3, 4, 5, 6);
  } else {
    shifted = __builtin_shufflevector(before, masks, 1, 2);
  }
}

// The words of windows that hold no zero byte, after a window whose last
// word's text, if it runs on, is still open: then the text is every word
// byte, and a full stop that ends one stands right before its separator.
// Nearly every window of text is like this. Each window needs only the top
// bit of the window before, which the vector of the windows before brings.
template <class Kernel>
[[gnu::always_inline]] inline void find_text_words(Stretch& stretch, std::size_t count, Carry& carry) {
  constexpr std::size_t windows = Kernel::side_by_side;
  static_assert(chunk_windows % windows == 0);
  using Masks = MasksOf<windows>;
  // The window before the first: only its last lane counts.
  std::array<std::uint64_t, windows> word_before{};
  std::array<std::uint64_t, windows> period_before{};
  word_before.back() = carry.word << 63;
  period_before.back() = carry.stop << 63;
  Masks words_before;
  Masks periods_before;
  std::memcpy(&words_before, word_before.data(), sizeof words_before);
  std::memcpy(&periods_before, period_before.data(), sizeof periods_before);
  for (std::size_t w = 0; w < count; w += windows) {
    Masks delimiters;
    Masks periods;
    std::memcpy(&delimiters, &stretch.delimiters[w], sizeof delimiters);
    std::memcpy(&periods, &stretch.periods[w], sizeof periods);
    const Masks word_bytes = ~delimiters;
    const Masks word_periods = word_bytes & periods;
    Masks words_at_last;
    Masks periods_at_last;
    one_window_on(words_before, word_bytes, words_at_last);
    one_window_on(periods_before, word_periods, periods_at_last);
    const Masks after_word = (word_bytes << 1) | (words_at_last >> 63);
    const Masks after_period = (word_periods << 1) | (periods_at_last >> 63);
    const Masks separators = delimiters & after_word;
    const Masks full_stops = separators & after_period;
    const Masks kept = word_bytes | separators;
    std::memcpy(&stretch.separators[w], &separators, sizeof separators);
    std::memcpy(&stretch.full_stops[w], &full_stops, sizeof full_stops);
    std::memcpy(&stretch.kept[w], &kept, sizeof kept);
    words_before = word_bytes;
    periods_before = word_periods;
  }
  const std::uint64_t word = ~stretch.delimiters[count - 1] >> 63;
  carry = {.word = word, .text = word, .stop = (~stretch.delimiters[count - 1] & stretch.periods[count - 1]) >> 63};
}

// The words of any windows, one at a time.
[[gnu::always_inline]] inline void find_words(Stretch& stretch, std::size_t count, Carry& carry) {
  for (std::size_t w = 0; w < count; ++w) {
    const WindowWords words = words_of({stretch.delimiters[w], stretch.periods[w], stretch.zeros[w]}, carry);
    stretch.separators[w] = words.separators;
    stretch.full_stops[w] = words.full_stops;
    stretch.kept[w] = words.text | words.separators;
  }
}

// Where the lines of the windows end, the count of words on the line going
// from one window to the next.
template <class Kernel>
[[gnu::always_inline]] inline void find_lines(Stretch& stretch, std::size_t count, int& words_on_line) {
  int on_line = words_on_line;
  for (std::size_t w = 0; w < count; ++w) {
    const Lines lines = lines_of<Kernel>({stretch.separators[w], 0, stretch.full_stops[w]}, on_line);
    stretch.breaks[w] = lines.breaks;
    on_line = lines.words_on_line;
  }
  words_on_line = on_line;
}

// The stretches of kept bytes, side by side.
template <class Kernel>
[[gnu::always_inline]] inline void find_stretches(Stretch& stretch, std::size_t count) {
  using Masks = MasksOf<Kernel::side_by_side>;
  for (std::size_t w = 0; w < count; w += Kernel::side_by_side) {
    Masks kept;
    Masks breaks;
    std::memcpy(&kept, &stretch.kept[w], sizeof kept);
    std::memcpy(&breaks, &stretch.breaks[w], sizeof breaks);
    const Masks starts = kept & ~((kept << 1) & ~(breaks << 1));
    const Masks ends = (kept & ~(kept >> 1)) | breaks;
    std::memcpy(&stretch.starts[w], &starts, sizeof starts);
    std::memcpy(&stretch.ends[w], &ends, sizeof ends);
  }
}

// Copies `count` planned windows from `in` into the composer's block, from
// `out` on, handing each full block to the output.
template <class Kernel>
[[gnu::always_inline]] inline unsigned char* write_windows(const unsigned char* in, const Stretch& stretch,
                                                           std::size_t count, unsigned char* out,
                                                           LineComposer& composer) {
  unsigned char* block = composer.block.data();
  unsigned char* block_end = block + composer.block.size();
  // Where the whole stretch fits in what is left of the block, as it does
  // but near the block's end, no window needs to ask whether it is full.
  if (static_cast<std::size_t>(block_end - out) >= count * most_per_window) {
    for (std::size_t w = 0; w < count; ++w, in += window_size) {
      out = write_window<Kernel>(out, in, stretch.plan(w));
    }
    return out;
  }
  for (std::size_t w = 0; w < count; ++w, in += window_size) {
    out = write_window<Kernel>(out, in, stretch.plan(w));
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

// The same the kernel's own way, where it has one (a processor that packs
// bytes in a register, from the kept bytes and the breaks alone), and
// otherwise in stretches of kept bytes, found only here since only this
// copy needs them.
template <class Kernel>
[[gnu::always_inline]] inline unsigned char* write_planned(const unsigned char* in, Stretch& stretch, std::size_t count,
                                                           unsigned char* out, LineComposer& composer) {
  if constexpr (requires { Kernel::write_windows(in, stretch, count, out, composer); }) {
    return Kernel::write_windows(in, stretch, count, out, composer);
  } else {
    find_stretches<Kernel>(stretch, count);
    return write_windows<Kernel>(in, stretch, count, out, composer);
  }
}

// Whether the word-by-word path can carry on from where the layout stopped
// as if it had done everything before (see the top of this file): just
// after a delimiter (which the classifier wrote over with the separator), or
// at the end of the block after one, or inside a word, before a byte of its
// text, when nothing of the word but its text has been written so far and
// the composer holds no more than a block.
[[gnu::always_inline]] inline bool hands_over_cleanly(const WordReader& reader, const LineComposer& composer) {
  const std::span<const unsigned char> held = reader.block.first(reader.limit);
  if (composer.used >= composer.block.size() || reader.pos > held.size()) {
    return false;
  }
  if (reader.pos == 0 || is_delimiter(held[reader.pos - 1])) {
    return true;
  }
  // The text so far, back to the word's start or the block's, is open.
  for (std::size_t at = reader.pos; at > 0 && !is_delimiter(held[at - 1]); --at) {
    if (held[at - 1] == text_end) {
      return false;
    }
  }
  return reader.pos < held.size() && !is_delimiter(held[reader.pos]) && held[reader.pos] != text_end;
}

// Lays out what the reader holds from its position on (see the top of this
// file). `Kernel` brings what differs from one processor to another: its
// classifier (`classify`, which also tells whether it met a zero byte),
// `popcount`, `deposit`, and the `Lane` its registers hold. Each kernel's file instantiates this
// inside a function compiled for its instruction set.
template <class Kernel>
[[gnu::always_inline]] inline void lay_out(WordReader& reader, LineComposer& composer) {
  const std::size_t size = reader.limit - reader.pos;
  if (size == 0) {
    return;
  }
  unsigned char* const in = reader.block.data() + reader.pos;
  // Every window but the last is laid out whole; the last holds the point
  // where the reader takes over.
  const std::size_t whole_windows = (size - 1) / window_size;
  unsigned char* const last = in + whole_windows * window_size;
  Carry carry;
  int words_on_line = composer.words_on_line;
  unsigned char* out = composer.block.data() + composer.used;
  Stretch stretch;
  for (std::size_t done = 0; done < whole_windows;) {
    unsigned char* const chunk = in + done * window_size;
    const std::size_t count = std::min(chunk_windows, whole_windows - done);
    const bool zeros = Kernel::classify(chunk, count, stretch.classes());
    if (!zeros && carry.word == carry.text) {
      find_text_words<Kernel>(stretch, count, carry);
    } else {
      find_words(stretch, count, carry);
    }
    find_lines<Kernel>(stretch, count, words_on_line);
    out = write_planned<Kernel>(chunk, stretch, count, out, composer);
    done += count;
  }
  Kernel::classify(last, 1, stretch.classes());
  const WindowClasses classes{stretch.delimiters[0], stretch.periods[0], stretch.zeros[0]};
  const Carry before = carry;
  WindowWords words = words_of(classes, carry);
  const int handover = last_handover(classes, before, words, static_cast<unsigned>(in + size - last));
  composer.used = static_cast<std::size_t>(out - composer.block.data());
  composer.words_on_line = words_on_line;
  if (handover < 0) {
    // Inside a word whose text has ended and whose end lies beyond the
    // block: nothing of it is left to write but what follows it.
    reader.pos = reader.limit;
    skip_word_bytes(reader);
    end_word(composer, before.stop != 0);
    return;
  }
  const std::uint64_t kept = handover == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << handover) - 1;
  words = {.separators = words.separators & kept, .text = words.text & kept, .full_stops = words.full_stops & kept};
  stretch.separators[0] = words.separators;
  stretch.full_stops[0] = words.full_stops;
  stretch.kept[0] = words.text | words.separators;
  find_lines<Kernel>(stretch, 1, composer.words_on_line);
  // The block is read only after the write, which may have flushed it.
  out = write_planned<Kernel>(last, stretch, 1, out, composer);
  composer.used = static_cast<std::size_t>(out - composer.block.data());
  reader.pos = static_cast<std::size_t>(last - reader.block.data()) + static_cast<std::size_t>(handover);
  assert(hands_over_cleanly(reader, composer));
}

// Where the kth set bit of each byte value stands, at [k][byte].
inline constexpr auto set_bit_in_byte = [] {
  std::array<std::array<std::uint8_t, 256>, 8> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned k = 0;
    for (std::uint8_t bit = 0; bit < 8; ++bit) {
      if ((byte >> bit) & 1) {
        table[k++][byte] = bit;
      }
    }
  }
  return table;
}();

// The set bit of `bits` of the given rank (from 0), found from `counts`,
// the running byte sums of `bits` (see below): the bytes whose sums do not
// reach past the rank come before the bit's byte, so their number is its
// index, and a table gives the bit in that byte. A rank past the last set
// bit gives some bit, for the caller to ignore.
[[gnu::always_inline]] inline std::uint64_t bit_of_rank(std::uint64_t counts, std::uint64_t bits, unsigned rank) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t tops = 0x8080808080808080;
  const std::uint64_t before = (((rank * ones) | tops) - counts) & tops;
  const auto byte = static_cast<unsigned>(((before >> 7) * ones) >> 56) % 8;
  const auto earlier = static_cast<unsigned>(((counts << 8) >> (8 * byte)) & 0xFF);
  const auto value = static_cast<unsigned>((bits >> (8 * byte)) & 0xFF);
  return std::uint64_t{1} << (8 * byte + set_bit_in_byte[(rank - earlier) % 8][value]);
}

// Deposit without the instruction. Eight byte-wide sums made side by side
// count the set bits of `bits` up to each byte, and each pick's bit comes
// from them (bit_of_rank). Fine on every processor, at about twenty
// operations a pick. The first pick takes no branch, since a window of text
// has no line filling up or one; only more take the loop.
[[gnu::always_inline]] inline std::uint64_t deposit_by_counting(std::uint64_t picks, std::uint64_t bits) {
  std::uint64_t counts = bits - ((bits >> 1) & 0x5555555555555555);
  counts = (counts & 0x3333333333333333) + ((counts >> 2) & 0x3333333333333333);
  counts = ((counts + (counts >> 4)) & 0x0F0F0F0F0F0F0F0F) * 0x0101010101010101; // byte i: set bits in bytes 0 to i
  const auto total = static_cast<unsigned>(counts >> 56);
  // Only ranks below the number of set bits pick anything.
  picks &= total >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << total) - 1;
  std::uint64_t picked =
      bit_of_rank(counts, bits, lowest_bit_index(picks | (std::uint64_t{1} << 63))) & (0 - std::uint64_t{picks != 0});
  for (picks &= picks - 1; picks != 0; picks &= picks - 1) {
    picked |= bit_of_rank(counts, bits, lowest_bit_index(picks));
  }
  return picked;
}

// The number of set bits with plain arithmetic, for processors without a
// popcount instruction: sums of 2, 4 and 8 bits side by side, then one
// multiplication adds the eight byte sums into the top byte.
constexpr int popcount_by_arithmetic(std::uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555;
  bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<int>((bits * 0x0101010101010101) >> 56);
}

} // namespace riganda::bulk
