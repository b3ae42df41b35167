// The layout rules written out as plainly as possible, for checking the
// tool against inputs too large or too random to work out by hand. It
// shares no code with the tool: one loop over the whole input in memory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace riganda::testing {

// What one read of the input gives: some bytes, or a failure. The reflow
// tests and the fuzzer play scripts of reads to the tool (scripted_io.hpp)
// and hand the same scripts to the model.
struct Read {
  std::string bytes;
  bool fails = false;
  // How long the writer is quiet before this read has anything to give:
  // when the tool's output leaves, never what it is.
  std::chrono::milliseconds quiet_before{0};
};

using Script = std::vector<Read>;

// Tab, line feed, vertical tab, form feed, carriage return and space: the
// bytes between words, as the rules name them. Every test that needs the
// delimiters from outside the tool takes them from here.
inline constexpr std::string_view model_delimiters = "\t\n\v\f\r ";

inline constexpr bool model_is_delimiter(char c) { return model_delimiters.find(c) != std::string_view::npos; }

// The words of the input, each the bytes between two delimiters, zero
// bytes and all. A failed read ends the word it falls in, and the input
// goes on after it; one that falls between words ends the input there.
inline std::vector<std::string> model_words(const Script& script) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  const auto finish_word = [&] {
    words.push_back(word);
    word.clear();
    in_word = false;
  };
  for (const Read& read : script) {
    if (read.fails) {
      if (!in_word) {
        return words;
      }
      finish_word();
      continue;
    }
    for (const char c : read.bytes) {
      if (!model_is_delimiter(c)) {
        word += c;
        in_word = true;
      } else if (in_word) {
        finish_word();
      }
    }
  }
  if (in_word) {
    finish_word();
  }
  return words;
}

// A word's text: its bytes up to its first zero byte.
inline std::string_view model_text(std::string_view word) { return word.substr(0, word.find('\0')); }

// Lays the words out one by one: each word's text and a space, and a line
// end after the twelfth word of a line or after a word whose text ends with
// a full stop, which also gets a blank line.
inline std::string reflow_model(const Script& script) {
  std::string output;
  int on_line = 0;
  for (const std::string& word : model_words(script)) {
    const std::string_view text = model_text(word);
    output += text;
    output += ' ';
    ++on_line;
    const bool ends_sentence = !text.empty() && text.back() == '.';
    if (on_line == 12 || ends_sentence) {
      output += "\r\n";
      if (ends_sentence) {
        output += "\r\n";
      }
      on_line = 0;
    }
  }
  return output;
}

// Whether output handed on so far ends where a pause may hand it on: at
// the end of a piece, after a word's separator or a line end; or, inside a
// word longer than 255 bytes, after a whole number of parts of 255 bytes of
// it.
inline bool model_ends_at_a_piece(std::string_view so_far) {
  const std::size_t last_end = so_far.find_last_of(" \n");
  const std::size_t open = last_end == std::string_view::npos ? so_far.size() : so_far.size() - last_end - 1;
  return open % 255 == 0;
}

// The same for input that comes whole, in one read.
inline std::string reflow_model(std::string_view input) { return reflow_model(Script{{std::string(input)}}); }

} // namespace riganda::testing
