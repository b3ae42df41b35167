#include "reflow.hpp"

#include <cassert>

namespace riganda {

void reflow(WordReader& reader, LineComposer& composer, const Kernel* bulk) {
  // Before each read the reader looks at the held output it was made with:
  // it hands on what is held there while the input is quiet, and reads
  // nothing more once the output has gone, so that the requests then find
  // no word.
  assert(reader.held_output == &composer.held);
  WordStore store;
  // The end of the input is asked before every request, so that nothing
  // reads past it once it has been met.
  while (!at_end(reader)) {
    if (bulk != nullptr) {
      bulk->lay_out(reader, composer);
    }
    if (!next_word(reader, store)) {
      break;
    }
    add_word(composer, store);
  }
  flush_output(composer.held);
}

} // namespace riganda
