// The reflow loop, the one that the program, the tests and the fuzzer run.
#pragma once

#include "kernels.hpp"
#include "line_composer.hpp"
#include "word_reader.hpp"

namespace riganda {

// Reflows the whole input of `reader` onto `composer`'s output, and hands
// the output on; the reader was made with the composer's held output. With a kernel, what the reader holds is laid out
// many words at a time, and the word-by-word path takes the word at each block's end; without one (null), every word
// goes through the word-by-word path.
void reflow(WordReader& reader, LineComposer& composer, const Kernel* bulk);

} // namespace riganda
