// Runs the reflow exactly as the program does, but with the kernel named on
// the command line (or "word-by-word" for no bulk layout at all), so that
// the benchmarks can measure every kernel on this processor. The program
// itself has no way to choose.
//
//   riganda_kernel KERNEL FILE > output
//   riganda_kernel --best        prints the kernel the program would use
//   riganda_kernel --list        prints the kernels this processor runs
#include "kernels.hpp"
#include "riganda.hpp"

#include <cstdio>
#include <string_view>

namespace {

int usage() {
  std::fputs("usage: riganda_kernel KERNEL FILE\nkernels:", stderr);
  for (const riganda::Kernel* kernel : riganda::all_kernels()) {
    std::fprintf(stderr, " %.*s%s", static_cast<int>(kernel->name.size()), kernel->name.data(),
                 runs_here(*kernel) ? "" : " (not on this processor)");
  }
  std::fputs(" word-by-word\n", stderr);
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  using namespace riganda;
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const Kernel* kernel : all_kernels()) {
      if (runs_here(*kernel)) {
        std::printf("%.*s\n", static_cast<int>(kernel->name.size()), kernel->name.data());
      }
    }
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--best") {
    const std::string_view best = best_kernel().name;
    std::printf("%.*s\n", static_cast<int>(best.size()), best.data());
    return 0;
  }
  if (argc != 3) {
    return usage();
  }
  const std::string_view name = argv[1];
  const Kernel* kernel = kernel_named(name);
  if ((kernel == nullptr && name != "word-by-word") || (kernel != nullptr && !runs_here(*kernel))) {
    return usage();
  }
  const std::optional<platform::Input> input = platform::open_input(argv[2]);
  if (!input) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  platform::Output output = platform::standard_output();
  output.interactive = false; // the same blocks as into a file, even on a terminal
  const int status = reflow_input(*input, output, kernel);
  platform::close_input(*input);
  return status;
}
