// WordReader: cuts the input into words, one per request.
//
// A word is all the word bytes between two delimiter bytes, or between one
// and an end of the input; the delimiter bytes separate words and are
// otherwise dropped. The reader takes the input once, front to back,
// through its read block, and never reads again once a read has found the
// end of the input.
//
// This is the plain definition of how input becomes words, written to be
// read rather than to be fast. The bulk layout (bulk_layout.hpp) gives the
// same output many words at a time, and the tests hold the two together.
#pragma once

#include "byte_classes.hpp"
#include "held_output.hpp"
#include "platform.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <span>

namespace riganda {

// The caller's buffer for one word: up to 255 word bytes and the zero byte
// after them.
inline constexpr std::size_t word_store_size = 256;
// The most word bytes one request delivers; a longer word comes in pieces.
inline constexpr std::size_t piece_capacity = word_store_size - 1;
// Reads of 64 KiB make the system calls a small part of the cost while
// the block still fits the processor's L2 cache.
inline constexpr std::size_t read_block_size = std::size_t{64} * 1024;
// How long, in all, output may wait on an input that has gone quiet before
// it is handed on: well under what a person notices, and far more than a
// source that keeps up ever leaves a read waiting, so that such a source's
// output still leaves in whole blocks.
inline constexpr std::chrono::microseconds longest_quiet_wait = std::chrono::milliseconds(100);
// Bytes behind the block that the bulk layout may read and rewrite: it
// works on whole 64-byte windows and copies 64 bytes from inside one, so
// the last window may reach 127 bytes past the last byte of input.
inline constexpr std::size_t read_room = 128;

// The word store. `bytes` holds the word's bytes as they came, then a zero
// byte. The word's text is what stands before the first zero byte; its
// length is kept so that nobody has to search for it again.
struct WordStore {
  std::array<unsigned char, word_store_size> bytes{};
  std::size_t length = 0;
  // A word longer than the store arrives as several requests: every piece
  // but the last has `continues` set, and together they are one word, so no
  // separator or count falls between them.
  bool continues = false;
};

using Word = std::span<const unsigned char>;

inline Word word_of(const WordStore& store) { return {store.bytes.data(), store.length}; }

struct WordReader {
  platform::Input input;
  // The read block; the storage holds read_room bytes more behind it.
  std::span<unsigned char> block;
  std::size_t pos = 0;   // the next byte to be taken
  std::size_t limit = 0; // how many bytes of the block hold input
  bool end_met = false;
  // Only for the exit status: a failed read changes nothing else.
  bool any_read_failed = false;
  // The held output that the words read go to (null: none that the reader
  // need mind, as in tests of the words alone). Before each read the reader
  // looks there: once that output has gone, nothing more is read; while it
  // holds whole pieces and the input is quiet, they go out first (see
  // read_with_pause_step in word_reader.cpp).
  HeldOutput* held_output = nullptr;
  // How long the output held there has waited, in all, on a quiet input.
  std::chrono::microseconds quiet_so_far{0};
};

// A reader over `input` that reads into `storage`: a block of
// storage.size() - read_room bytes, and the room behind it; what it reads
// goes to `held_output`, which it hands on before a read that would wait.
WordReader make_word_reader(platform::Input input, std::span<unsigned char> storage, HeldOutput* held_output);

inline bool at_end(const WordReader& reader) { return reader.end_met; }

// Puts the next word into `store`; false when no word is left (the input
// ended, or a read failed, before a word byte came).
bool next_word(WordReader& reader, WordStore& store);

// Takes word bytes up to the next delimiter byte, which stays unread, or
// until the input ends or a read fails: the rest of a word whose text has
// already ended at a zero byte.
void skip_word_bytes(WordReader& reader);

} // namespace riganda
