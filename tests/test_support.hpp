// Helpers shared by the tests: real files and pipes, since the reader and
// the composer are meant to work over real handles.
#pragma once

#include "platform.hpp"

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace riganda::testing {

// Bytes as a std::string: string literals with the "s" suffix can hold
// zero bytes.
using Bytes = std::string;

// What one request for a word gives: the word's text, and whether more of
// the same run follows in the next request.
struct Piece {
  Bytes text;
  bool continues = false;
  friend bool operator==(const Piece&, const Piece&) = default;
};

void PrintTo(const Piece& piece, std::ostream* out);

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
