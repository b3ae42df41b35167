// The scalar kernel: one byte at a time, on any processor. It is the
// reference the other classifiers are tested against.
#include "bulk_layout.hpp"

namespace riganda {

namespace {

bool classify_scalar(unsigned char* bytes, std::size_t windows, const ClassMasks& masks) {
  const ClassMasks out = masks; // a copy of its own (ClassMasks says why)
  bool has_zero = false;
  for (std::size_t w = 0; w < windows; ++w) {
    unsigned char* const window = bytes + w * window_size;
    WindowClasses classes{0, 0, 0};
    for (std::size_t i = 0; i < window_size; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (is_delimiter(window[i])) {
        classes.delimiters |= bit;
        window[i] = word_separator;
      }
      classes.full_stops |= window[i] == full_stop ? bit : 0;
      classes.zeros |= window[i] == text_end ? bit : 0;
    }
    has_zero = has_zero || classes.zeros != 0;
    out.delimiters[w] = classes.delimiters;
    out.full_stops[w] = classes.full_stops;
    out.zeros[w] = classes.zeros;
  }
  return has_zero;
}

struct ScalarTraits {
  static bool classify(unsigned char* bytes, std::size_t windows, const ClassMasks& out) {
    return classify_scalar(bytes, windows, out);
  }
  // The copy's lane: one register.
  using Lane = std::uint64_t;
  static int popcount(std::uint64_t bits) { return bulk::popcount_by_arithmetic(bits); }
  static std::uint64_t deposit(std::uint64_t picks, std::uint64_t bits) {
    return bulk::deposit_by_counting(picks, bits);
  }
};

void lay_out_scalar(WordReader& reader, LineComposer& composer) { bulk::lay_out<ScalarTraits>(reader, composer); }

} // namespace

extern const Kernel scalar_kernel{"scalar", always, always, classify_scalar, lay_out_scalar};

} // namespace riganda
