#include "reflow.hpp"

namespace riganda {

void reflow(WordReader& reader, LineComposer& composer, const Kernel* bulk) {
  WordStore store;
  // Before each read the reader looks at the output it feeds: it hands on
  // what is held while the input is quiet, and reads nothing more once the
  // output has gone, so that the requests then find no word.
  reader.feeds = &composer;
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
  flush_output(composer);
}

} // namespace riganda
