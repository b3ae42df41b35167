// A test of its own for each kernel of a list, for the suites that hold
// every kernel to something (the classifier tests, the reflow at every
// block size): a kernel that this processor or its system cannot run shows
// as a skipped test that says why, not as one left out unseen.
#pragma once

#include "kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace riganda::testing {

// Skipped where the kernel does not run here (valgrind and qemu-user run
// no AVX-512): it is tested where it runs.
class EachKernel : public ::testing::TestWithParam<const Kernel*> {
protected:
  void SetUp() override {
    if (!runs_here(*GetParam())) {
      GTEST_SKIP() << GetParam()->name << " does not run on this processor or under this system: its instructions, "
                   << "or the system's saving of their registers, are missing; it is tested where it runs";
    }
  }
  const Kernel& kernel() const { return *GetParam(); }
};

// A test's name from the kernel's, with '_' for the characters that
// GoogleTest does not take in a name.
inline std::string test_name_of(const ::testing::TestParamInfo<const Kernel*>& info) {
  std::string name(info.param->name);
  std::ranges::replace(name, '-', '_');
  return name;
}

} // namespace riganda::testing
