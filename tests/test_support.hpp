// Helpers shared by the tests: real files and pipes, since the reader and
// the composer are meant to work over real handles.
#pragma once

#include "held_output.hpp"
#include "line_composer.hpp"
#include "platform.hpp"
#include "word_reader.hpp"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace riganda::testing {

// Bytes as a std::string: string literals with the "s" suffix can hold
// zero bytes.
using Bytes = std::string;

// What one request for a word gives: the word's text, and whether more of
// the same word follows in the next request.
struct Piece {
  Bytes text;
  bool continues = false;
  friend bool operator==(const Piece&, const Piece&) = default;
};

void PrintTo(const Piece& piece, std::ostream* out);

// Whole words, each in one piece.
inline std::vector<Piece> whole_words(std::initializer_list<Bytes> texts) {
  std::vector<Piece> pieces;
  std::ranges::transform(texts, std::back_inserter(pieces), [](const Bytes& text) { return Piece{text, false}; });
  return pieces;
}

// A fresh folder under the system's temporary folder, removed with all it
// holds when the test ends.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to a file of that name inside the folder.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

private:
  std::filesystem::path path_;
};

Bytes read_file(const std::filesystem::path& path);

// An input opened by the real platform layer over a file holding `content`.
class InputFile {
public:
  explicit InputFile(std::string_view content);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  platform::Input input() const { return input_; }

private:
  TempDir dir_;
  platform::Input input_{};
};

// A file to write output into through the real platform layer.
class OutputFile {
public:
  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  platform::Output output() const { return output_; }
  Bytes contents() const;

private:
  TempDir dir_;
  std::filesystem::path path_;
  platform::Output output_{};
};

// A reader or a composer together with the storage it works in: a block of
// `block` bytes and the room behind it that its kind needs, handed to
// `make`.
template <class Component>
struct Stored {
  std::vector<unsigned char> storage;
  Component component;
  template <class Make>
  Stored(std::size_t block, std::size_t room, Make make)
      : storage(block + room), component(make(std::span<unsigned char>(storage))) {}
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;
};

// A reader whose words go to `held_output` (null: to none it need mind).
inline Stored<WordReader> stored_reader(platform::Input input, std::size_t block, HeldOutput* held_output = nullptr) {
  return {block, read_room,
          [&](std::span<unsigned char> storage) { return make_word_reader(input, storage, held_output); }};
}

inline Stored<LineComposer> stored_composer(platform::Output output, std::size_t block) {
  return {block, write_room, [&](std::span<unsigned char> storage) { return make_line_composer(output, storage); }};
}

inline Stored<HeldOutput> stored_held_output(platform::Output output, std::size_t block) {
  return {block, write_room, [&](std::span<unsigned char> storage) { return make_held_output(output, storage); }};
}

// Text whose words run from 1 to 80 bytes, with every kind of delimiter and
// a full stop on every ninth word, at least `size` bytes long: cut anywhere,
// words straddle a block boundary at every offset.
inline Bytes words_of_every_length(std::size_t size) {
  Bytes text;
  const Bytes gaps[] = {" ", "\r\n", "\t", "  ", "\n\n", "\f", "\v", "\r"};
  for (std::size_t i = 0; text.size() < size; ++i) {
    text.append(1 + (i * 7) % 80, static_cast<char>('a' + i % 26));
    if (i % 9 == 0) {
      text += '.';
    }
    text += gaps[i % 8];
  }
  return text;
}

// The bytes as C escapes, for readable failure messages.
inline std::string escaped(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += c;
    } else {
      text += "\\x";
      text += hex[byte >> 4];
      text += hex[byte & 0x0F];
    }
  }
  return text;
}

} // namespace riganda::testing
