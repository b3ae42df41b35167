// The layout rules written out as plainly as possible, for checking the
// tool against inputs too large or too random to work out by hand. It
// shares no code with the tool: one loop over the whole input in memory.
#pragma once

#include <string>
#include <string_view>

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

inline std::string reflow_model(std::string_view input) {
  std::string output;
  int on_line = 0;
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
    const std::string_view run = input.substr(at, end - at);
    const std::string_view text = run.substr(0, run.find('\0'));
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
    at = end;
  }
  return output;
}

} // namespace riganda::testing
