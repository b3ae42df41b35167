// Bit operations written out a bit at a time, as the references that the
// bit functions and the line finder are tested against.
#pragma once

#include <cstdint>
#include <vector>

namespace riganda::bulk {

// The positions of the set bits, lowest first.
inline std::vector<unsigned> set_bits(std::uint64_t bits) {
  std::vector<unsigned> positions;
  for (unsigned i = 0; i < 64; ++i) {
    if ((bits >> i) & 1) {
      positions.push_back(i);
    }
  }
  return positions;
}

// PDEP, one pick at a time.
inline std::uint64_t plain_deposit(std::uint64_t picks, std::uint64_t bits) {
  const std::vector<unsigned> positions = set_bits(bits);
  std::uint64_t picked = 0;
  for (unsigned rank = 0; rank < positions.size(); ++rank) {
    if ((picks >> rank) & 1) {
      picked |= std::uint64_t{1} << positions[rank];
    }
  }
  return picked;
}

} // namespace riganda::bulk
