#include "word_reader.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace riganda {

namespace {

// Whether the words go to an output whose reader has gone (it closed the
// pipe): the program then stops here, with no further read.
bool output_has_gone(const WordReader& reader) {
  return reader.held_output != nullptr && reader.held_output->output_gone;
}

// The read, with the pause step: where the input is one whose writer can
// go quiet (a pipe, a FIFO, a socket, a terminal) and the output holds text
// not yet written, the read is tried first without waiting. Only if nothing
// has come does the step wait, and it hands that text on before the read
// waits for more: once the input has had nothing for a while, or has kept
// the text waiting that long in all over several short waits (a source
// that trickles). So a reader downstream sees a paused source's words at
// once, while a source that keeps the pipe fed is read as a file is, a
// system call a block, and its output still leaves in whole blocks. A
// regular file or a block device never keeps a read waiting: it is read
// straight away.
//
// What the step hands on ends at the end of a piece: a word's text and its
// separator, or a line end. The text so far of a word that the pause cuts
// (the bulk layout writes an open text as far as it has read it) waits for
// the rest of the word, so that nobody downstream sees half a word; a word
// longer than the word store leaves in whole pieces of it, as the reader
// gives such a word. With nothing whole held, the read just waits.
//
// A hand-on that finds the output gone ends the reading there, as any
// write that does: the step then reads nothing, and gives back what the try
// without waiting found.
platform::ReadResult read_with_pause_step(WordReader& reader, unsigned char* into, std::size_t size) {
  HeldOutput* const held = reader.held_output;
  if (held == nullptr || !reader.input.may_pause) {
    return platform::read_some(reader.input, into, size);
  }
  if (held->used == 0) {
    reader.quiet_so_far = {}; // nothing is waiting
    return platform::read_some(reader.input, into, size);
  }
  const platform::ReadResult now = platform::read_now(reader.input, into, size);
  if (!now.nothing_yet) {
    return now;
  }
  const std::size_t whole = whole_pieces(*held, piece_capacity);
  if (whole == 0) {
    reader.quiet_so_far = {}; // nothing that may go out is waiting
    return platform::read_some(reader.input, into, size);
  }
  const platform::Wait wait = platform::wait_for_input(reader.input, longest_quiet_wait - reader.quiet_so_far);
  reader.quiet_so_far += wait.waited;
  if (!wait.arrived || reader.quiet_so_far >= longest_quiet_wait) {
    hand_on_first(*held, whole);
    reader.quiet_so_far = {};
    if (held->output_gone) {
      return now;
    }
  }
  return platform::read_some(reader.input, into, size);
}

// Reads the next block, once the last is used up.
bool read_block(WordReader& reader) {
  if (reader.end_met || output_has_gone(reader)) {
    return false;
  }
  const platform::ReadResult got = read_with_pause_step(reader, reader.block.data(), reader.block.size());
  if (got.nothing_yet) {
    return false; // nothing was read: the output handed on before the wait has gone
  }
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
  return true;
}

// Makes the next byte available, reading the next block once the last is
// used up. False at the end of the input, which is remembered so that
// nothing reads past it; on a failed read, which is not: the next request
// reads again; and once the output has gone.
bool has_byte(WordReader& reader) { return reader.pos < reader.limit || read_block(reader); }

bool at_word_byte(WordReader& reader) { return has_byte(reader) && !is_delimiter(reader.block[reader.pos]); }

bool text_is_open(const WordStore& store, std::size_t stored) {
  return std::memchr(store.bytes.data(), text_end, stored) == nullptr;
}

// Ends the stored bytes with a zero byte; the text is what comes before
// the first zero byte.
bool deliver(WordStore& store, std::size_t stored, bool continues) {
  store.bytes[stored] = text_end;
  const auto* first_zero = static_cast<const unsigned char*>(std::memchr(store.bytes.data(), text_end, stored));
  store.length = first_zero != nullptr ? static_cast<std::size_t>(first_zero - store.bytes.data()) : stored;
  store.continues = continues;
  return true;
}

} // namespace

WordReader make_word_reader(platform::Input input, std::span<unsigned char> storage, HeldOutput* held_output) {
  assert(storage.size() > read_room);
  return WordReader{.input = input, .block = storage.first(storage.size() - read_room), .held_output = held_output};
}

bool next_word(WordReader& reader, WordStore& store) {
  // Skip the delimiter bytes before the word. The end of the input, or a
  // failed read, before a word byte comes means that no word is left.
  while (true) {
    if (!has_byte(reader)) {
      return false;
    }
    if (!is_delimiter(reader.block[reader.pos])) {
      break;
    }
    ++reader.pos;
  }
  // Collect the word's bytes, zero bytes included, up to the delimiter byte
  // after it, which stays for the next request. The end of the input or a
  // failed read ends the word just as well.
  std::size_t stored = 0;
  while (at_word_byte(reader)) {
    if (stored == piece_capacity) {
      // The word is longer than the store. While its text goes on, what is
      // stored leaves as a piece and the next request carries on; once the
      // text has ended, the rest of the word has nowhere to go.
      if (text_is_open(store, stored) && reader.block[reader.pos] != text_end) {
        return deliver(store, stored, true);
      }
      skip_word_bytes(reader);
      break;
    }
    store.bytes[stored++] = reader.block[reader.pos++];
  }
  return deliver(store, stored, false);
}

void skip_word_bytes(WordReader& reader) {
  // A block at a time: what is left of a word (a hole of zero bytes in a
  // sparse file, say) can be gigabytes long.
  while (has_byte(reader)) {
    const auto held = reader.block.subspan(reader.pos, reader.limit - reader.pos);
    const auto delimiter = std::ranges::find_if(held, is_delimiter);
    reader.pos += static_cast<std::size_t>(delimiter - held.begin());
    if (delimiter != held.end()) {
      return;
    }
  }
}

} // namespace riganda
