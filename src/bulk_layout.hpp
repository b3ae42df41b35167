// The bulk layout: the bytes that WordReader and LineComposer give word by
// word, made many words at a time (docs/architecture.md has a glossary of
// the words used for each thing here).
//
// The input is seen in windows of 64 bytes, bit i of a mask standing for
// byte i of a window, and in chunks of 64 windows. Each step below runs over
// a whole chunk before the next one starts, in the order the data flows, and
// keeps what it finds in masks of the Chunk, one array for each name:
//
//   1. classify   delimiters, full_stops, zeros: the kernel's classifier finds
//                 each class of byte, and writes every delimiter over with
//                 the separator, so that a word and the delimiter after it
//                 can be copied out as they stand;
//   2. texts      dropped, stop_marks: only where a word holds a zero byte,
//                 the bytes from it to the word's end, which are not
//                 written, and where a separator ends a sentence;
//   3. words      separators, sentence_ends, kept: the first delimiter after
//                 each word, those after a text that ends with a full stop,
//                 and the bytes to write (each text and its separator);
//   4. lines      breaks: the separators that a line end follows, after
//                 every sentence end and the twelfth word of a line;
//   5. runs       run_starts, run_ends: the first and last bytes of each run
//                 of kept bytes, a run ending before a dropped byte or with
//                 a line end;
//   6. copy       each run with one fixed 64-byte copy, and a line end (and
//                 a blank line) after those that end with a break;
//   7. hand over  at the end of what the reader holds, the point where the
//                 word-by-word path takes over.
//
// docs/architecture.md works these masks through 25 bytes of a window.
//
// The layout works only on what the reader already holds, and never reads
// but to pass over the end of a word that has nothing left to write. It
// stops at the last point where the word-by-word path can carry on as if it
// had done everything before: just after a delimiter, or inside a word
// whose text is still open, before a byte that belongs to that text. There
// the reader reads the next block and hands on the word that straddles the
// two; then the layout goes on with the new block. Both paths share their
// state (the reader's position, the held output and words_on_line), so
// each can take over from the other there. Inside a word the layout needs
// nothing more: nothing of the word but its text has been written, so the
// rest of it reads as a word of its own.
//
// This header is included by each kernel's file, which compiles lay_out()
// for its own instruction set. What differs from one processor to another
// comes in the kernel's traits, the template parameter `Traits`:
// `classify`, `popcount`, `deposit` and the `Lane` of the copy, or a
// `copy_64` of its own, or a copy of whole windows of its own
// (`copy_windows`), which the runs of step 5 are not made for, and a lines
// step of its own (`find_lines`).
#pragma once

#include "bits.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>

namespace riganda::bulk {

// Windows laid out in one go: 4 KiB of input whose masks stay in the L1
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
static_assert(write_room >= most_per_window + window_size, "the output block's room must take a window's output");

// Whether step 2 ran for the windows at hand.
enum class Texts {
  // No word holds a zero byte, nor runs on from a text that ended at one:
  // every word byte is written, and a separator ends a sentence exactly
  // after a full stop. Steps 3 and 7 read the classifier's full_stops as the
  // stop marks, and take no byte as dropped.
  whole,
  // Some text ends at a zero byte: step 2 found the dropped bytes and the
  // stop marks, which steps 3 and 7 read.
  cut,
};

// The masks of a chunk, one array for each, entry w + 1 for window w.
// Entry 0 holds the window before the chunk, so that every step finds what
// a window's first byte follows in the entry before it, as for every other
// byte; before the first chunk it is all delimiters, as if the input began
// just after one.
struct Chunk {
  static constexpr std::size_t entries = chunk_windows + 1;
  using Masks = std::array<std::uint64_t, entries>;
  // Step 1. Zero bytes are rare in text: where the windows have none, the
  // classifier leaves `zeros` unwritten and step 2 does not run.
  Masks delimiters;
  Masks full_stops;
  Masks zeros;
  // Step 2. A word's text ends at its first zero byte; the rest of the word
  // is dropped. A separator ends a sentence after a stop mark: a full stop
  // at the end of a text, or a dropped byte after a text that ended with
  // one.
  Masks dropped;
  Masks stop_marks;
  // Step 3.
  Masks separators;
  Masks sentence_ends;
  Masks kept;
  // Step 4.
  Masks breaks;
  // Step 5.
  Masks run_starts;
  Masks run_ends;

  // Each step writes the entries of the windows it is given before any
  // later step reads them, so only the window before the first chunk is
  // set here: clearing the rest for every block of input would cost more.
  Chunk() {
    delimiters[0] = ~std::uint64_t{0};
    full_stops[0] = 0;
    dropped[0] = 0;
    stop_marks[0] = 0;
  }
  ClassMasks classes() { return {&delimiters[1], &full_stops[1], &zeros[1]}; }
  // Entry `w`, whose texts were as given, becomes the window before the
  // next chunk: of it the next steps read the last byte's delimiter, full
  // stop, dropped and stop-mark bits. A chunk of whole texts begins after a
  // byte that is not dropped, whose full stop and stop mark agree.
  void follow(std::size_t w, Texts texts) {
    delimiters[0] = delimiters[w];
    full_stops[0] = full_stops[w];
    dropped[0] = texts == Texts::cut ? dropped[w] : 0;
    stop_marks[0] = texts == Texts::cut ? stop_marks[w] : full_stops[w];
  }
};

// The bytes that follow a byte of `mask`, a window's mask, where `before`
// is the same mask of the window before: the mask moved up a byte, with
// the last bit of the window before carried in, so that a window's first
// byte follows the byte before it as every other byte does.
[[gnu::always_inline]] constexpr std::uint64_t follows(std::uint64_t mask, std::uint64_t before) {
  return (mask << 1) | (before >> 63);
}

// Step 2: a word's text runs from its start through the non-zero bytes
// after it, and adding the start to those bytes carries through exactly
// them and clears them; a text carried in from the window before goes on
// the same way. The rest of the word is dropped. A text that ends with a
// full stop marks its dropped bytes, added the same way, so that the
// separator after them ends the sentence.
[[gnu::always_inline]] inline void drop_after_zeros(Chunk& chunk, std::size_t count) {
  for (std::size_t w = 1; w <= count; ++w) {
    const std::uint64_t word = ~chunk.delimiters[w];
    const std::uint64_t word_before = ~chunk.delimiters[w - 1] >> 63;
    const std::uint64_t text_before = word_before & ~(chunk.dropped[w - 1] >> 63);
    const std::uint64_t word_starts = word & ~follows(word, ~chunk.delimiters[w - 1]);
    const std::uint64_t nonzero = word & ~chunk.zeros[w];
    const std::uint64_t text = nonzero & ~(nonzero + (word_starts | text_before));
    const std::uint64_t dropped = word & ~text;
    const std::uint64_t text_full_stops = chunk.full_stops[w] & text;
    const std::uint64_t after_full_stop = follows(text_full_stops, chunk.stop_marks[w - 1]) & dropped;
    chunk.dropped[w] = dropped;
    chunk.stop_marks[w] = text_full_stops | (dropped & ~(dropped + after_full_stop));
  }
}

// Step 3, from the stop marks and the dropped bytes that `texts` says.
template <Texts texts>
[[gnu::always_inline]] inline void find_separators(Chunk& chunk, std::size_t count) {
  const Chunk::Masks& stop_marks = texts == Texts::cut ? chunk.stop_marks : chunk.full_stops;
  for (std::size_t w = 1; w <= count; ++w) {
    const std::uint64_t word = ~chunk.delimiters[w];
    // A delimiter that follows no delimiter, the delimiters shifted in as
    // they stand: a complement fewer than shifting the word's bytes. NEON's
    // USRA would shift and add in one, but 32-bit ARM adds with a carry
    // across its two halves (docs/performance.md).
    const std::uint64_t separators = chunk.delimiters[w] & ~follows(chunk.delimiters[w], chunk.delimiters[w - 1]);
    const std::uint64_t written = texts == Texts::cut ? word & ~chunk.dropped[w] : word;
    chunk.separators[w] = separators;
    chunk.sentence_ends[w] = separators & follows(stop_marks[w], stop_marks[w - 1]);
    chunk.kept[w] = written | separators;
  }
}

// Steps 1 to 3 for `count` windows from `bytes`. Only a chunk that has a
// zero byte, or that begins inside a word whose text has ended, takes step
// 2.
template <class Traits>
[[gnu::always_inline]] inline Texts find_words(Chunk& chunk, unsigned char* bytes, std::size_t count) {
  const bool has_zero = Traits::classify(bytes, count, chunk.classes());
  const bool text_ended_before = (~chunk.delimiters[0] & chunk.dropped[0]) >> 63 != 0;
  if (has_zero || text_ended_before) {
    if (!has_zero) {
      // The classifier writes no zero-byte masks where there are none.
      std::fill_n(&chunk.zeros[1], count, 0);
    }
    drop_after_zeros(chunk, count);
    find_separators<Texts::cut>(chunk, count);
    return Texts::cut;
  }
  find_separators<Texts::whole>(chunk, count);
  return Texts::whole;
}

// Step 4 counts words by rank: the kth separator of a window is word k of
// the window. The line that a window begins started at rank
// -words_on_line, and a line that starts at rank s fills up at rank s + 11,
// then every twelfth rank after: in the lines after a full stop at rank r,
// from r + 1 on, as in the line that the window begins.

// The rank of the twelfth word of a line that starts at rank `start`.
constexpr int first_fill(int start) { return start + max_words_per_line - 1; }

// Entry k marks ranks k, k + 12, k + 24 ... of a window: where lines fill up
// from the first one that fills at rank k, which lies between 0 (a line that
// began 11 words before the window) and 43 (a line that starts after the
// 32nd word).
inline constexpr auto fills_from = [] {
  std::array<std::uint64_t, max_words_per_line + most_words_per_window> table{};
  for (std::size_t first = 0; first != table.size(); ++first) {
    for (std::size_t rank = first; rank < 64; rank += max_words_per_line) {
      table[first] |= std::uint64_t{1} << rank;
    }
  }
  return table;
}();
static_assert(first_fill(-(max_words_per_line - 1)) == 0);
static_assert(first_fill(most_words_per_window) == fills_from.size() - 1);

// Entry n is the words on the line after n words since it started, which
// lie between 0 and 43: the rest of what fills up lines every twelve.
inline constexpr auto words_left_after = [] {
  std::array<std::int8_t, max_words_per_line + most_words_per_window> table{};
  for (std::size_t words = 0; words != table.size(); ++words) {
    table[words] = static_cast<std::int8_t>(words % max_words_per_line);
  }
  return table;
}();

// Where the lines of a window end, and the words on the line after it.
struct Lines {
  std::uint64_t breaks;
  int words_on_line;
};

template <class Traits>
[[gnu::noinline]] Lines lines_a_sentence_at_a_time(std::uint64_t separators, std::uint64_t sentence_ends,
                                                   int words_on_line);

// Step 4 for one window whose line holds `words_on_line` words before it.
// A full stop ends a line wherever it falls, and a line that fills up ends
// after its twelfth word. Counting starts again after every full stop, so
// lines fill up before the first full stop (counted from the line that the
// window begins) and after the last (counted from it), and between two full
// stops only where twelve other words stand between them. The kernel's
// `deposit` turns the ranks of the words that fill a line into their
// separators. Without a full stop the same steps come out right: the whole
// window comes before the first.
//
// Nearly every window of text has at most one full stop, and takes these
// steps with no branch: whether a window has a full stop is a toss-up from
// window to window in prose, and a wrong guess would cost more than the
// few operations that make both cases come out of the same steps. The rare
// window with a line between two full stops is laid out a sentence at a
// time.
template <class Traits>
[[gnu::always_inline]] inline Lines lines_of(std::uint64_t separators, std::uint64_t sentence_ends, int words_on_line) {
  const int words = Traits::popcount(separators);
  // Words up to and including the first full stop: all, where there is none.
  const int through_first_stop = Traits::popcount(separators & through_lowest_bit(sentence_ends));
  // Where the line after the last full stop starts.
  int after_last_stop = through_first_stop;
  if ((sentence_ends & (sentence_ends - 1)) != 0) [[unlikely]] {
    const std::uint64_t through_last = through_highest_bit(sentence_ends);
    const std::uint64_t inside = ~through_lowest_bit(sentence_ends) & through_last;
    if (Traits::popcount(separators & ~sentence_ends & inside) >= max_words_per_line) {
      return lines_a_sentence_at_a_time<Traits>(separators, sentence_ends, words_on_line);
    }
    after_last_stop = Traits::popcount(separators & through_last);
  }
  const int line_start = -words_on_line;
  const int last_line_start = sentence_ends == 0 ? line_start : after_last_stop;
  const std::uint64_t fills = (fills_from[static_cast<unsigned>(first_fill(line_start))] &
                               lowest_bits(static_cast<unsigned>(through_first_stop))) |
                              fills_from[static_cast<unsigned>(first_fill(last_line_start))];
  return {sentence_ends | Traits::deposit(fills, separators),
          words_left_after[static_cast<unsigned>(words - last_line_start)]};
}

// The first sentence alone, which has one full stop, then the rest.
template <class Traits>
[[gnu::noinline]] Lines lines_a_sentence_at_a_time(std::uint64_t separators, std::uint64_t sentence_ends,
                                                   int words_on_line) {
  const std::uint64_t sentence = through_lowest_bit(sentence_ends);
  const Lines first = lines_of<Traits>(separators & sentence, sentence_ends & sentence, words_on_line);
  // The rest starts a line of its own, just after the full stop; its ranks
  // count from its own first word.
  const Lines rest = lines_of<Traits>(separators & ~sentence, sentence_ends & ~sentence, 0);
  return {first.breaks | rest.breaks, rest.words_on_line};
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

// The copy of a run: the kernel's own 64-byte copy where its traits have one
// (`copy_64`), otherwise lanes of its vector width.
template <class Traits>
[[gnu::always_inline]] inline void copy_run(unsigned char* to, const unsigned char* from) {
  if constexpr (requires { Traits::copy_64(to, from); }) {
    Traits::copy_64(to, from);
  } else {
    copy_64<typename Traits::Lane>(to, from);
  }
}

// Step 6 for the window `in`, entry w of the chunk, into `out`; returns the
// new end of the output. The reader's and the composer's room behind their
// blocks take what the fixed copies read and write past a run.
template <class Traits>
[[gnu::always_inline]] inline unsigned char* copy_window(unsigned char* out, const unsigned char* in,
                                                         const Chunk& chunk, std::size_t w) {
  LowestFirst<> run_starts = LowestFirst<>::of(chunk.run_starts[w]);
  LowestFirst<> run_ends = LowestFirst<>::of(chunk.run_ends[w]);
  // Read once: the stores through `out` could write any byte, so the
  // compiler would read it again for every run. The sentence ends are read
  // only after a break: held too, GCC works out the blank line's length
  // before the test, for every run, which costs more on prose than it
  // spares on full stops (docs/performance.md).
  const std::uint64_t breaks = chunk.breaks[w];
  while (run_starts.any()) {
    const unsigned start = run_starts.lowest();
    const unsigned end = run_ends.lowest();
    copy_run<Traits>(out, in + start);
    // In two steps, so that the compiler folds the one into an address.
    out += end + 1;
    out -= start;
    // A line end, and a blank line after a full stop, as one 4-byte store of
    // which two or four bytes are kept. Taking it only after a break costs
    // a branch a run, which is cheaper than storing one after every run and
    // counting those kept: that was measured as more instructions and no
    // less time, even where lines end most often.
    if ((breaks >> end) & 1) {
      std::memcpy(out, two_line_ends.data(), two_line_ends.size());
      out += line_end.size() * (1 + ((chunk.sentence_ends[w] >> end) & 1));
    }
    run_starts.drop_lowest();
    run_ends.drop_lowest();
  }
  return out;
}

// Whether the kernel copies windows its own way (`copy_windows`, from
// their kept bytes, breaks and sentence ends), in place of run by run: then
// step 5 does not run, since nothing reads the runs.
template <class Traits>
concept CopiesWindows = requires(unsigned char* out, const unsigned char* in, const Chunk& chunk, std::size_t w) {
  { Traits::copy_windows(out, in, chunk, w, w) } -> std::same_as<unsigned char*>;
};

// Step 6 for `count` windows from entry `first` of the chunk, whose bytes
// start at `in`, as the kernel copies them.
template <class Traits>
[[gnu::always_inline]] inline unsigned char* copy_windows(unsigned char* out, const unsigned char* in,
                                                          const Chunk& chunk, std::size_t first, std::size_t count) {
  if constexpr (CopiesWindows<Traits>) {
    return Traits::copy_windows(out, in, chunk, first, count);
  } else {
    for (std::size_t w = first; w < first + count; ++w, in += window_size) {
      out = copy_window<Traits>(out, in, chunk, w);
    }
    return out;
  }
}

// Step 4 for `count` windows whose line held `words_on_line` words before
// the first; returns the words on the line after the last.
template <class Traits>
[[gnu::always_inline]] inline int find_lines(Chunk& chunk, std::size_t count, int words_on_line) {
  if constexpr (requires { Traits::find_lines(chunk, count, words_on_line); }) {
    // The kernel's own, for many windows at once.
    return Traits::find_lines(chunk, count, words_on_line);
  } else {
    for (std::size_t w = 1; w <= count; ++w) {
      const Lines lines = lines_of<Traits>(chunk.separators[w], chunk.sentence_ends[w], words_on_line);
      chunk.breaks[w] = lines.breaks;
      words_on_line = lines.words_on_line;
    }
    return words_on_line;
  }
}

// Step 5: a run of kept bytes starts where one follows a dropped byte or a
// break, and ends before a dropped byte or at a break.
[[gnu::always_inline]] inline void find_runs(Chunk& chunk, std::size_t count) {
  for (std::size_t w = 1; w <= count; ++w) {
    const std::uint64_t kept = chunk.kept[w];
    const std::uint64_t breaks = chunk.breaks[w];
    // One shift, where (kept << 1) & ~(breaks << 1) takes two.
    chunk.run_starts[w] = kept & ~((kept & ~breaks) << 1);
    chunk.run_ends[w] = (kept & ~(kept >> 1)) | breaks;
  }
}

// Steps 4 to 6 for `count` windows from `in`, whose words are found: the
// lines, counted on from the composer's line; the runs; and the copy into
// the composer's block from `out` on, handing each full block to the output.
template <class Traits>
[[gnu::always_inline]] inline unsigned char* write_windows(Chunk& chunk, const unsigned char* in, std::size_t count,
                                                           unsigned char* out, LineComposer& composer) {
  composer.words_on_line = find_lines<Traits>(chunk, count, composer.words_on_line);
  if constexpr (!CopiesWindows<Traits>) {
    find_runs(chunk, count);
  }
  HeldOutput& output = composer.held;
  // Where the whole chunk fits in what is left of the block, as it does
  // but near the block's end, no window needs to ask whether it is full.
  if (static_cast<std::size_t>(output.block.data() + output.block.size() - out) >= count * most_per_window) {
    return copy_windows<Traits>(out, in, chunk, 1, count);
  }
  for (std::size_t w = 1; w <= count; ++w, in += window_size) {
    out = copy_windows<Traits>(out, in, chunk, w, 1);
    if (out >= output.block.data() + output.block.size()) {
      output.used = static_cast<std::size_t>(out - output.block.data());
      flush_output(output);
      out = output.block.data() + output.used;
    }
  }
  return out;
}

// The bytes of a window before a point in it, from 0 to 64.
constexpr std::uint64_t bytes_before(unsigned point) {
  return point == window_size ? ~std::uint64_t{0} : lowest_bits(point);
}

// Step 7: the last point in the last window (entry 1), whose first `held`
// bytes hold input and whose texts were as given, where the word-by-word
// path can take over, as the number of bytes before it (0 to 64), or -1
// when there is none. Just after a delimiter; or before a byte of an open
// text, where the reader takes the rest of the word as a word of its own
// (the text so far holds no zero byte, and the byte after it adds to it);
// or at the start, when the window follows a delimiter.
[[gnu::always_inline]] inline int handover_point(const Chunk& chunk, unsigned held, Texts texts) {
  const std::uint64_t input = bytes_before(held);
  const std::uint64_t delimiters = chunk.delimiters[1] & input;
  if (held == window_size && (delimiters >> 63) != 0) {
    return static_cast<int>(window_size);
  }
  const std::uint64_t word_before = ~chunk.delimiters[0] >> 63;
  const std::uint64_t text = ~chunk.delimiters[1] & ~(texts == Texts::cut ? chunk.dropped[1] : 0);
  const std::uint64_t text_before = ~chunk.delimiters[0] & ~chunk.dropped[0];
  const std::uint64_t points = (delimiters << 1) | (text & follows(text, text_before) & input) | (word_before ^ 1);
  return points == 0 ? -1 : static_cast<int>(highest_bit_index(points));
}

// Lays out what the reader holds from its position on (see the top of this
// file). Every window but the last is laid out whole, a chunk at a time;
// the last holds the point where the reader takes over, which the tests
// check after every call that found something held and did not read.
template <class Traits>
[[gnu::always_inline]] inline void lay_out(WordReader& reader, LineComposer& composer) {
  const std::size_t held = reader.limit - reader.pos;
  if (held == 0) {
    return;
  }
  unsigned char* const first_window = reader.block.data() + reader.pos;
  const std::size_t whole_windows = (held - 1) / window_size;
  HeldOutput& output = composer.held;
  unsigned char* out = output.block.data() + output.used;
  Chunk chunk;
  for (std::size_t done = 0; done < whole_windows;) {
    const std::size_t count = std::min(chunk_windows, whole_windows - done);
    unsigned char* const bytes = first_window + done * window_size;
    const Texts texts = find_words<Traits>(chunk, bytes, count);
    out = write_windows<Traits>(chunk, bytes, count, out, composer);
    chunk.follow(count, texts);
    done += count;
  }
  unsigned char* const last_window = first_window + whole_windows * window_size;
  const Texts texts = find_words<Traits>(chunk, last_window, 1);
  const int handover = handover_point(chunk, static_cast<unsigned>(held - whole_windows * window_size), texts);
  output.used = static_cast<std::size_t>(out - output.block.data());
  if (handover < 0) {
    // Inside a word whose text has ended and whose end lies beyond the
    // block: nothing of it is left to write but what follows it. (Only a
    // cut text gets here, so step 2 has found the stop marks.)
    reader.pos = reader.limit;
    skip_word_bytes(reader);
    end_word(composer, (chunk.stop_marks[1] & 1) != 0);
    return;
  }
  const std::uint64_t before_handover = bytes_before(static_cast<unsigned>(handover));
  chunk.separators[1] &= before_handover;
  chunk.sentence_ends[1] &= before_handover;
  chunk.kept[1] &= before_handover;
  out = write_windows<Traits>(chunk, last_window, 1, out, composer);
  output.used = static_cast<std::size_t>(out - output.block.data());
  reader.pos = static_cast<std::size_t>(last_window - reader.block.data()) + static_cast<std::size_t>(handover);
}

} // namespace riganda::bulk
