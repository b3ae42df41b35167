// The entry routine: checks the command line, opens the one input file and
// reflows it onto standard output in a single pass.
#pragma once

#include "kernels.hpp"
#include "platform.hpp"

#include <string_view>

namespace riganda {

// The tool's only two messages, each followed by a line end.
inline constexpr std::string_view usage_text = "Riganda <file> [ > output ]";
inline constexpr std::string_view open_failure_text = "File non trovato";

// Exit statuses, so that scripts and make rules can tell success from
// failure even though the messages go to standard output.
inline constexpr int status_ok = 0;
inline constexpr int status_failure = 1; // no input to open, a failed read, write or close, or the output is the input
inline constexpr int status_usage = 2;   // not exactly one argument

// Runs the whole tool; `argv` as the system hands it, program name first.
int run(int argc, const platform::ArgChar* const* argv);

// Reflows the open `input` onto `output` with the bulk layout of `bulk` (or
// word by word, with null), in the invocation's fixed storage, and gives
// the exit status. `run` and the benchmarks' kernel harness share it.
int reflow_input(platform::Input input, platform::Output output, const Kernel* bulk);

} // namespace riganda
