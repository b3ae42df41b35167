#include "word_reader.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace riganda {

namespace {

// Makes the next byte available, reading the next block once the last is
// used up. False at the end of the input, which is remembered so that
// nothing reads past it, and on a failed read, which is not: the next
// request reads again.
bool has_byte(WordReader& reader) {
  if (reader.pos < reader.limit) {
    return true;
  }
  if (reader.end_met) {
    return false;
  }
  const platform::ReadResult got = platform::read_some(reader.input, reader.block.data(), reader.block.size());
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

WordReader make_word_reader(platform::Input input, std::span<unsigned char> storage) {
  assert(storage.size() > read_room);
  return WordReader{.input = input, .block = storage.first(storage.size() - read_room)};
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
      // The run is longer than the store. While its text goes on, what is
      // stored leaves as a piece and the next request carries on; once the
      // text has ended, the rest of the run has nowhere to go.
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
  // A block at a time: a run of zero bytes can be gigabytes long.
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
