// The bulk layout: the bytes that WordReader and LineComposer give word by
// word, made many words at a time.
//
// The input is seen in windows of 64 bytes, bit i of a mask standing for
// byte i of a window, and in chunks of 64 windows. Each step below runs over
// a whole chunk before the next one starts, in the order the data flows:
//
//   1. classify    the kernel's classifier turns each window into masks of
//                  its delimiters, full stops and zero bytes, and writes
//                  every delimiter over with the separator, so that a word
//                  and the delimiter after it can be copied out as they are;
//   2. words       the separators (the first delimiter after each word),
//                  the ends of sentences, and the bytes to keep: each
//                  word's text (up to its first zero byte) and its
//                  separator;
//   3. lines       the separators that a line end follows: every end of a
//                  sentence, and the twelfth word of a line;
//   4. runs        the runs of kept bytes, each ending before a dropped
//                  byte or with a line end;
//   5. copy        each run with one fixed 64-byte copy, and a line end (and
//                  a blank line) after those that close a line;
//   6. hand over   at the end of what the reader holds, to the word-by-word
//                  path.
//
// The layout works only on what the reader already holds, and never reads
// but to pass over the end of a word that has nothing left to write. It
// stops at the last point where the word-by-word path can carry on as if it
// had done everything before: just after a delimiter, or inside a word
// whose text is still open, before a byte that belongs to that text. There
// the reader reads the next block and hands on the word that straddles the
// two; then the layout goes on with the new block. Both paths share their
// state (the reader's position, the composer's block and word count), so
// each can take over from the other there. Inside a word the layout needs
// nothing more: nothing of the word but its text has been written, so the
// rest of it reads as a word of its own.
//
// This header is included by each kernel's file, which compiles lay_out()
// for its own instruction set. What differs from one processor to another
// comes in `Kernel`: `classify`, `popcount`, `deposit` (below) and the
// `Lane` of the copy.
#pragma once

#include "bits.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace riganda::bulk {

// Windows classified in one go: 4 KiB of input whose masks stay in the L1
// cache, far enough ahead that the copy's reads of the rewritten bytes
// never wait for the classifier's writes to them.
inline constexpr std::size_t chunk_windows = 64;
// A window holds at most this many words: each needs a word byte and the
// separator after it.
inline constexpr std::size_t most_words_per_window = window_size / 2;
// The most one window writes: all its bytes, and two line ends after each
// of its words.
inline constexpr std::size_t most_per_window = window_size + most_words_per_window * 2 * line_end.size();
// A window read whole starts at most one byte before the end of the input,
// and a run copied from inside it reads 64 bytes from its start: the room
// behind the read block must take both.
static_assert(read_room >= 2 * window_size - 1, "the read block's room must take a window and a copy out of it");
// The composer's room takes what one window may add once the block is full:
// a window's worth, and a copy of 64 bytes from its last kept byte.
static_assert(write_room >= most_per_window + window_size);

// The masks of a chunk, one array per kind, entry w + 1 for window w. Entry
// 0 holds the window before the chunk, so that every step finds what a
// window's first byte follows in the entry before it, as for every other
// byte; before the first chunk it is all delimiters, as if the input began
// just after one.
struct Chunk {
  // Each step writes the entries of the windows it is given before any
  // later step reads them, so only the window before the first chunk is
  // set here: clearing the rest for every block of input would cost more.
  static constexpr std::size_t entries = chunk_windows + 1;
  using Masks = std::array<std::uint64_t, entries>;
  Masks delimiters;
  // The bytes after which a separator ends a sentence. The classifier marks
  // every full stop, which is exactly that in a word whose text has no zero
  // byte before it; drop_after_zeros mends the others.
  Masks stop_marks;
  // The bytes of words that are not written: from the word's first zero
  // byte to its end. The classifier marks the zero bytes, and
  // drop_after_zeros extends each to the end of its word.
  Masks dropped;
  Masks separators;
  Masks sentence_ends; // the separators of words whose text ends with a full stop
  Masks kept;
  Masks breaks; // the separators that a line end follows
  Masks run_starts;
  Masks run_ends;

  Chunk() {
    delimiters[0] = ~std::uint64_t{0};
    stop_marks[0] = 0;
    dropped[0] = 0;
  }
  ClassMasks classes() { return {&delimiters[1], &stop_marks[1], &dropped[1]}; }
  // The last window of `count` becomes the window before the next chunk.
  void follow(std::size_t count) {
    delimiters[0] = delimiters[count];
    stop_marks[0] = stop_marks[count];
    dropped[0] = dropped[count];
  }
};

// Step 2, where zero bytes drop bytes: a word's text runs from its start
// through the non-zero bytes after it, and adding the start to those bytes
// carries through exactly that run and clears it; a text carried in from
// the window before goes on the same way. The rest of the word is dropped.
// A text that ends with a full stop marks its dropped bytes, added the same
// way, so that the separator after them ends the sentence.
[[gnu::always_inline]] inline void drop_after_zeros(Chunk& chunk, std::size_t count) {
  for (std::size_t w = 1; w <= count; ++w) {
    const std::uint64_t word = ~chunk.delimiters[w];
    const std::uint64_t word_before = ~chunk.delimiters[w - 1] >> 63;
    const std::uint64_t text_before = word_before & ~(chunk.dropped[w - 1] >> 63);
    const std::uint64_t starts = word & ~((word << 1) | word_before);
    const std::uint64_t nonzero = word & ~chunk.dropped[w];
    const std::uint64_t text = nonzero & ~(nonzero + (starts | text_before));
    const std::uint64_t dropped = word & ~text;
    const std::uint64_t periods = chunk.stop_marks[w] & text;
    const std::uint64_t after_period = ((periods << 1) | (chunk.stop_marks[w - 1] >> 63)) & dropped;
    chunk.dropped[w] = dropped;
    chunk.stop_marks[w] = periods | (dropped & ~(dropped + after_period));
  }
}

// Steps 1 and 2 for `count` windows from `bytes`. Zero bytes are rare in
// text: only a chunk that has some, or that begins inside a word whose text
// has ended, needs them dropped.
template <class Kernel>
[[gnu::always_inline]] inline void find_words(Chunk& chunk, unsigned char* bytes, std::size_t count) {
  const bool zeros = Kernel::classify(bytes, count, chunk.classes());
  const bool text_ended_before = (~chunk.delimiters[0] & chunk.dropped[0]) >> 63 != 0;
  if (zeros || text_ended_before) {
    drop_after_zeros(chunk, count);
  }
  for (std::size_t w = 1; w <= count; ++w) {
    const std::uint64_t word = ~chunk.delimiters[w];
    const std::uint64_t separators = chunk.delimiters[w] & ((word << 1) | (~chunk.delimiters[w - 1] >> 63));
    chunk.separators[w] = separators;
    chunk.sentence_ends[w] = separators & ((chunk.stop_marks[w] << 1) | (chunk.stop_marks[w - 1] >> 63));
    chunk.kept[w] = (word & ~chunk.dropped[w]) | separators;
  }
}

// Step 3 counts words by rank: the kth separator of a window is word k of
// the window. A line starts after its line end, and the line that a window
// begins holds the words since the last line end before it: that line end
// stands at a negative rank, -1 after one word, -12 at most. Lines fill up
// at every twelfth rank after their start.

// Entry r + 12 marks every twelfth rank after rank r, from 12 ranks before
// the window on: where the lines after a line end at rank r fill up.
inline constexpr auto fills_after = [] {
  std::array<std::uint64_t, max_words_per_line + most_words_per_window> table{};
  for (std::size_t entry = 0; entry != table.size(); ++entry) {
    for (std::size_t rank = entry; rank < 64; rank += max_words_per_line) {
      table[entry] |= std::uint64_t{1} << rank;
    }
  }
  return table;
}();

// Entry d + 44 is the rank, from -12 to -1, that a line end at rank d of a
// window has for the next window, d from -44 (twelve ranks before a window
// of 32 words) to -1: where the lines of the next window fill up is all
// that the line end still tells.
inline constexpr auto line_end_for_next = [] {
  constexpr int earliest = -static_cast<int>(max_words_per_line + most_words_per_window);
  std::array<std::int8_t, max_words_per_line + most_words_per_window> table{};
  for (int rank = earliest; rank < 0; ++rank) {
    table[static_cast<std::size_t>(rank - earliest)] = static_cast<std::int8_t>(-1 - (-1 - rank) % max_words_per_line);
  }
  return table;
}();

// Where the lines of a window end: the separators that a line end follows,
// and the rank of the last line end, for the next window.
struct Lines {
  std::uint64_t breaks;
  int last_end;
};

template <class Kernel>
[[gnu::noinline]] Lines lines_a_sentence_at_a_time(std::uint64_t separators, std::uint64_t sentence_ends, int last_end);

// Step 3 for one window, whose last line end before it stands at rank
// `last_end`. A full stop ends a line wherever it falls, and a line that
// fills up ends after its twelfth word. Counting starts again after every
// full stop, so lines fill up before the first full stop (every twelfth
// word after the last line end before the window) and after the last
// (every twelfth word after it), and between two full stops only where
// twelve other words stand between them. The kernel's `deposit` turns the
// ranks of the words that fill a line into their separators. Without a full
// stop the same steps come out right: the window is all before the first.
//
// Nearly every window of text has at most one full stop, and takes these
// steps with no branch: whether a window has a full stop is a toss-up from
// window to window in prose, and a wrong guess would cost more than the
// few operations that make both cases come out of the same steps. The rare
// window with a line between two full stops is laid out a sentence at a
// time.
template <class Kernel>
[[gnu::always_inline]] inline Lines lines_of(std::uint64_t separators, std::uint64_t sentence_ends, int last_end) {
  const int words = Kernel::popcount(separators);
  const int through_first = Kernel::popcount(separators & through_lowest_bit(sentence_ends));
  int last_stop = through_first - 1;
  if ((sentence_ends & (sentence_ends - 1)) != 0) [[unlikely]] {
    const std::uint64_t through_last = through_highest_bit(sentence_ends);
    const std::uint64_t inside = ~through_lowest_bit(sentence_ends) & through_last;
    if (Kernel::popcount(separators & ~sentence_ends & inside) >= max_words_per_line) {
      return lines_a_sentence_at_a_time<Kernel>(separators, sentence_ends, last_end);
    }
    last_stop = Kernel::popcount(separators & through_last) - 1;
  }
  const int last = sentence_ends == 0 ? last_end : last_stop;
  const std::uint64_t fills =
      (fills_after[static_cast<unsigned>(last_end + max_words_per_line)] & ((std::uint64_t{1} << through_first) - 1)) |
      fills_after[static_cast<unsigned>(last + max_words_per_line)];
  return {sentence_ends | Kernel::deposit(fills, separators),
          line_end_for_next[static_cast<unsigned>(last - words + static_cast<int>(line_end_for_next.size()))]};
}

// The first sentence alone, which has one full stop, then the rest.
template <class Kernel>
[[gnu::noinline]] Lines lines_a_sentence_at_a_time(std::uint64_t separators, std::uint64_t sentence_ends,
                                                   int last_end) {
  const std::uint64_t sentence = through_lowest_bit(sentence_ends);
  const Lines first = lines_of<Kernel>(separators & sentence, sentence_ends & sentence, last_end);
  // The rest counts its ranks from its own first word, just after the
  // full stop.
  const Lines rest = lines_of<Kernel>(separators & ~sentence, sentence_ends & ~sentence, -1);
  return {first.breaks | rest.breaks, rest.last_end};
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

// Step 5 for the window `in`, entry w of the chunk, into `out`; returns the
// new end of the output. The reader's and the composer's room behind their
// blocks take what the fixed copies read and write past a run.
template <class Kernel>
[[gnu::always_inline]] inline unsigned char* copy_window(unsigned char* out, const unsigned char* in,
                                                         const Chunk& chunk, std::size_t w) {
  std::uint64_t starts = chunk.run_starts[w];
  std::uint64_t ends = chunk.run_ends[w];
  while (starts != 0) {
    const unsigned first = lowest_bit_index(starts);
    const unsigned last = lowest_bit_index(ends);
    copy_64<typename Kernel::Lane>(out, in + first);
    // In two steps, so that the compiler folds the one into an address.
    out += last + 1;
    out -= first;
    // A line end, and a blank line after a full stop, as one 4-byte store of
    // which two or four bytes are kept. Taking it only after a break costs
    // a branch a run, which is cheaper than storing one after every run and
    // counting those kept: that was measured as more instructions and no
    // less time, even where lines end most often.
    if ((chunk.breaks[w] >> last) & 1) {
      std::memcpy(out, two_line_ends.data(), two_line_ends.size());
      out += line_end.size() * (1 + ((chunk.sentence_ends[w] >> last) & 1));
    }
    starts &= starts - 1;
    ends &= ends - 1;
  }
  return out;
}

// Steps 3 to 5 for `count` windows from `in`, whose words are found: the
// lines, counted on from the composer's line; the runs; and the copy into
// the composer's block from `out` on, handing each full block to the output.
template <class Kernel>
[[gnu::always_inline]] inline unsigned char* write_windows(Chunk& chunk, const unsigned char* in, std::size_t count,
                                                           unsigned char* out, LineComposer& composer) {
  int last_end = -1 - composer.words_on_line;
  for (std::size_t w = 1; w <= count; ++w) {
    const Lines lines = lines_of<Kernel>(chunk.separators[w], chunk.sentence_ends[w], last_end);
    chunk.breaks[w] = lines.breaks;
    last_end = lines.last_end;
  }
  composer.words_on_line = -1 - last_end;
  for (std::size_t w = 1; w <= count; ++w) {
    const std::uint64_t kept = chunk.kept[w];
    const std::uint64_t breaks = chunk.breaks[w];
    chunk.run_starts[w] = kept & ~((kept << 1) & ~(breaks << 1));
    chunk.run_ends[w] = (kept & ~(kept >> 1)) | breaks;
  }
  // Where the whole chunk fits in what is left of the block, as it does
  // but near the block's end, no window needs to ask whether it is full.
  if (static_cast<std::size_t>(composer.block.data() + composer.block.size() - out) >= count * most_per_window) {
    for (std::size_t w = 1; w <= count; ++w, in += window_size) {
      out = copy_window<Kernel>(out, in, chunk, w);
    }
    return out;
  }
  for (std::size_t w = 1; w <= count; ++w, in += window_size) {
    out = copy_window<Kernel>(out, in, chunk, w);
    if (out >= composer.block.data() + composer.block.size()) {
      composer.used = static_cast<std::size_t>(out - composer.block.data());
      flush_output(composer);
      out = composer.block.data() + composer.used;
    }
  }
  return out;
}

// Step 6: the last point in the last window (entry 1) where the word-by-word
// path can take over, as the number of bytes before it (0 to 64), or -1 when
// there is none; the window's first `held` bytes hold input. Just after a
// delimiter; or before a byte of an open text, where the reader takes the
// rest of the word as a word of its own (the text so far holds no zero
// byte, and the byte after it adds to it); or at the start, when the window
// follows a delimiter.
[[gnu::always_inline]] inline int handover_point(const Chunk& chunk, unsigned held) {
  const std::uint64_t input = held == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << held) - 1;
  const std::uint64_t delimiters = chunk.delimiters[1] & input;
  if (held == 64 && (delimiters >> 63) != 0) {
    return 64;
  }
  const std::uint64_t word_before = ~chunk.delimiters[0] >> 63;
  const std::uint64_t text_before = word_before & ~(chunk.dropped[0] >> 63);
  const std::uint64_t text = ~chunk.delimiters[1] & ~chunk.dropped[1];
  const std::uint64_t points = (delimiters << 1) | (text & ((text << 1) | text_before) & input) | (word_before ^ 1);
  return points == 0 ? -1 : 63 - std::countl_zero(points);
}

// Lays out what the reader holds from its position on (see the top of this
// file). Every window but the last is laid out whole, a chunk at a time;
// the last holds the point where the reader takes over, which the tests
// check after every call.
template <class Kernel>
[[gnu::always_inline]] inline void lay_out(WordReader& reader, LineComposer& composer) {
  const std::size_t size = reader.limit - reader.pos;
  if (size == 0) {
    return;
  }
  unsigned char* const in = reader.block.data() + reader.pos;
  const std::size_t whole_windows = (size - 1) / window_size;
  unsigned char* out = composer.block.data() + composer.used;
  Chunk chunk;
  for (std::size_t done = 0; done < whole_windows;) {
    const std::size_t count = std::min(chunk_windows, whole_windows - done);
    unsigned char* const bytes = in + done * window_size;
    find_words<Kernel>(chunk, bytes, count);
    out = write_windows<Kernel>(chunk, bytes, count, out, composer);
    chunk.follow(count);
    done += count;
  }
  unsigned char* const last = in + whole_windows * window_size;
  find_words<Kernel>(chunk, last, 1);
  const int handover = handover_point(chunk, static_cast<unsigned>(size - whole_windows * window_size));
  composer.used = static_cast<std::size_t>(out - composer.block.data());
  if (handover < 0) {
    // Inside a word whose text has ended and whose end lies beyond the
    // block: nothing of it is left to write but what follows it.
    reader.pos = reader.limit;
    skip_word_bytes(reader);
    end_word(composer, (chunk.stop_marks[1] & 1) != 0);
    return;
  }
  const std::uint64_t before = handover == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << handover) - 1;
  chunk.separators[1] &= before;
  chunk.sentence_ends[1] &= before;
  chunk.kept[1] &= before;
  out = write_windows<Kernel>(chunk, last, 1, out, composer);
  composer.used = static_cast<std::size_t>(out - composer.block.data());
  reader.pos = static_cast<std::size_t>(last - reader.block.data()) + static_cast<std::size_t>(handover);
}

} // namespace riganda::bulk
