// The layout rules written out as plainly as possible, for checking the
// tool against inputs too large or too random to work out by hand. It
// shares no code with the tool: one loop over the whole input in memory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace riganda::testing {

inline bool model_is_separator(char c) {
  switch (c) {
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case ' ':
    return true;
  default:
    return false;
  }
}

// Lays out words one by one: each word's text (up to its first zero byte)
// and a space, and a line end after the twelfth word of a line or after a
// word whose text ends with a full stop, which also gets a blank line.
class ModelLayout {
public:
  void add(std::string_view run) {
    const std::string_view text = run.substr(0, run.find('\0'));
    output_ += text;
    output_ += ' ';
    ++on_line_;
    const bool ends_sentence = !text.empty() && text.back() == '.';
    if (on_line_ == 12 || ends_sentence) {
      output_ += "\r\n";
      if (ends_sentence) {
        output_ += "\r\n";
      }
      on_line_ = 0;
    }
  }
  const std::string& output() const { return output_; }

private:
  std::string output_;
  int on_line_ = 0;
};

inline std::string reflow_model(std::string_view input) {
  ModelLayout layout;
  std::size_t at = 0;
  while (at < input.size()) {
    if (model_is_separator(input[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < input.size() && !model_is_separator(input[end])) {
      ++end;
    }
    layout.add(input.substr(at, end - at));
    at = end;
  }
  return layout.output();
}

// The same for input that comes in reads, some of which fail (`second`
// true): a failed read ends the word it falls in, and the input goes on
// after it; one that falls between words ends the input there.
inline std::string reflow_model(const std::vector<std::pair<std::string, bool>>& reads) {
  ModelLayout layout;
  std::string word;
  bool in_word = false;
  const auto finish_word = [&] {
    layout.add(word);
    word.clear();
    in_word = false;
  };
  for (const auto& [bytes, fails] : reads) {
    if (fails) {
      if (!in_word) {
        return layout.output();
      }
      finish_word();
      continue;
    }
    for (const char c : bytes) {
      if (!model_is_separator(c)) {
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
  return layout.output();
}

} // namespace riganda::testing
