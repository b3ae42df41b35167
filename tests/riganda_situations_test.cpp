// End-to-end tests of the situations that a caller can set up around an
// invocation (the table is in situations.cpp): each row run as it says,
// and all that it expects checked.
#include "e2e_support.hpp"
#include "situations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace riganda::testing {
namespace {

// What the program asks a smaller output pipe to hold, once blocks go out.
constexpr long wanted_pipe_size = 1 << 20;

struct Outcome {
  InvocationResult invocation;
  Bytes output;               // what reached the sink
  bool needed_reader = false; // an unread pipe had to be read for the program to end
  long unread_pipe_size = 0;  // the size of that pipe when the program started
};

// A file descriptor for one of the sinks that are files.
int open_file_sink(Sink sink, const fs::path& input, const fs::path& fresh) {
  switch (sink) {
  case Sink::new_file:
    return ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  case Sink::input_appended:
    return ::open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  case Sink::link_appended:
    fs::create_hard_link(input, fresh);
    return ::open(fresh.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  case Sink::input_at_start:
    return ::open(input.c_str(), O_RDWR | O_CLOEXEC);
  case Sink::input_at_end: {
    const int fd = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
    ::lseek(fd, 0, SEEK_END);
    return fd;
  }
  case Sink::input_emptied:
    return ::open(input.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  default:
    throw std::logic_error("not a file sink");
  }
}

Outcome run_situation(const Situation& situation, const TempDir& dir) {
  // The file that the shell empties held text before.
  const fs::path input =
      dir.write(situation.input_name,
                situation.sink == Sink::input_emptied ? Bytes("words the shell threw away") : situation.input);
  RunOptions options{.args = situation.args, .cwd = dir.path()};
  if (!situation.failing_reads.empty()) {
    options.environment.push_back("RIGANDA_SHIM_READS=" + situation.failing_reads);
  }
  if (!situation.failing_close.empty()) {
    options.environment.push_back("RIGANDA_SHIM_CLOSE=" + situation.failing_close);
  }
  if (situation.pipe_reported) {
    options.environment.push_back("RIGANDA_SHIM_PIPE_SIZE=" + std::to_string(*situation.pipe_reported));
  }
  options.with_io_shim = !program_is_windows() && io_shim_works();
  options.file_size_limit = situation.file_size_limit;

  Outcome outcome;
  switch (situation.sink) {
  case Sink::pipe:
    outcome.invocation = run_program(options);
    outcome.output = outcome.invocation.out;
    break;
  case Sink::closed:
    options.stdout_closed = true;
    outcome.invocation = run_program(options);
    break;
  case Sink::reader_gone: {
    int ends[2];
    make_pipe(ends);
    ::close(ends[0]);
    options.stdout_fd = ends[1];
    outcome.invocation = run_program(options);
    ::close(ends[1]);
    break; // nothing can reach a reader that has gone
  }
  case Sink::null_appended: {
    const int fd = ::open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      throw std::runtime_error("cannot open /dev/null");
    }
    options.stdout_fd = fd;
    outcome.invocation = run_program(options);
    ::close(fd);
    break; // nothing that reaches /dev/null can be seen again
  }
  case Sink::terminal: {
    Terminal terminal;
    options.stdout_fd = terminal.fd();
    outcome.invocation = run_program(options);
    outcome.output = terminal.shown();
    break;
  }
  case Sink::unread_pipe: {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    outcome.unread_pipe_size = ::fcntl(ends[1], F_GETPIPE_SZ);
    // A program that waits for a reader would wait for ever; after a
    // minute, far more than riganda takes, the pipe is read so that it can
    // end.
    std::atomic<bool> ended = false;
    std::thread watchdog([&] {
      for (int tenths = 0; tenths < 600 && !ended; ++tenths) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ended) {
        outcome.needed_reader = true;
        outcome.output = read_to_the_end(ends[0]);
      }
    });
    options.stdout_fd = ends[1];
    outcome.invocation = run_program(options);
    ::close(ends[1]);
    ended = true;
    watchdog.join();
    if (!outcome.needed_reader) {
      outcome.output = read_to_the_end(ends[0]);
    }
    ::close(ends[0]);
    break;
  }
  default: {
    const fs::path fresh = dir.path() / "output";
    const int fd = open_file_sink(situation.sink, input, fresh);
    if (fd < 0) {
      throw std::runtime_error("cannot open the output");
    }
    options.stdout_fd = fd;
    outcome.invocation = run_program(options);
    ::close(fd);
    outcome.output =
        read_file(situation.sink == Sink::new_file || situation.sink == Sink::link_appended ? fresh : input);
    break;
  }
  }
  return outcome;
}

void expect_reads(const std::vector<Call>& calls, Reads reads) {
  const std::vector<long> results = results_of(calls, "read");
  switch (reads) {
  case Reads::unchecked:
    break;
  case Reads::none:
    EXPECT_EQ(results, std::vector<long>{});
    break;
  case Reads::to_the_end_once:
    expect_read_to_the_end_once(calls);
    break;
  case Reads::none_after_a_failure:
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), -1) << "the failed read is the last";
    EXPECT_EQ(std::count(results.begin(), results.end(), -1), 1);
    break;
  case Reads::none_after_the_write:
    EXPECT_EQ(calls_after_the_failed_write(calls, "read"), 0);
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 0) << "read to the end";
    break;
  }
}

// Standard output is closed once, and nothing is written to it after.
void expect_closed_once_at_the_end(const std::vector<Call>& calls) {
  std::size_t closes = 0;
  std::size_t last_write = 0;
  std::size_t close = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind == "close") {
      ++closes;
      close = i;
    } else if (calls[i].kind == "write") {
      last_write = i;
    }
  }
  EXPECT_EQ(closes, 1U) << "closes of standard output";
  EXPECT_GE(close, last_write) << "a write after the close";
}

// The name of a row as a test's name: its words joined by underscores.
std::string test_name_of(const Situation& situation) {
  std::string name;
  for (const char c : std::string_view(situation.name)) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') {
    name.pop_back();
  }
  return name;
}

// Each row by its place in the table, made afresh for its test: the table
// holds megabytes of text, which kept while the test program lasts would
// count in the peak memory of every program the tests start after it.
class Situations : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Situations, GiveTheirStatusOutputAndInput) {
  const std::vector<Situation> table = situations();
  const Situation& situation = table[GetParam()];
  if (situation.posix_only && program_is_windows()) {
    GTEST_SKIP() << "a POSIX situation; the program under test is a Windows program";
  }
  if (situation.pipe_reported && !io_shim_works()) {
    GTEST_SKIP() << "only the shim can make the pipe report another size";
  }
  const TempDir dir;
  const Outcome outcome = run_situation(situation, dir);
  EXPECT_EQ(outcome.invocation.signal, 0);
  EXPECT_EQ(outcome.invocation.status, situation.status);
  EXPECT_TRUE(same_bytes(outcome.output, situation.output));
  EXPECT_EQ(outcome.invocation.err, "");
  EXPECT_TRUE(same_bytes(read_file(dir.path() / situation.input_name), situation.input)) << "the input as it was";
  if (situation.pipe == Pipe::as_given) {
    EXPECT_EQ(outcome.invocation.out_pipe_size, outcome.invocation.out_pipe_size_at_start)
        << "the caller's pipe resized";
  } else if (situation.pipe == Pipe::grown) {
    EXPECT_LT(outcome.invocation.out_pipe_size_at_start, wanted_pipe_size);
    EXPECT_EQ(outcome.invocation.out_pipe_size, wanted_pipe_size) << "the pipe not grown for the blocks";
  }
  if (situation.sink == Sink::unread_pipe) {
    EXPECT_LT(static_cast<std::size_t>(outcome.unread_pipe_size), situation.output.size())
        << "a pipe too small as given";
    EXPECT_FALSE(outcome.needed_reader) << "the program waited for a reader";
  }
  if (!program_is_windows() && io_shim_works()) {
    const std::vector<Call>& calls = outcome.invocation.calls;
    expect_reads(calls, situation.reads);
    if (situation.writes) {
      EXPECT_EQ(results_of(calls, "write"), *situation.writes);
    }
    // Without standard output, the input may take its descriptor.
    if (situation.sink != Sink::closed) {
      expect_closed_once_at_the_end(calls);
    }
  }
}

// The rows' names, from one making of the table, kept while the test
// program lasts: made once a row, the table's megabytes took every start of
// this program over a second, and ctest starts it once a test.
const std::vector<std::string>& situation_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    for (const Situation& situation : situations()) {
      made.push_back(test_name_of(situation));
    }
    return made;
  }();
  return names;
}

INSTANTIATE_TEST_SUITE_P(Table, Situations, ::testing::Range(std::size_t{0}, situation_names().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) { return situation_names()[row.param]; });

// A file system of its own, for as long as the test lasts, where the
// machine lets the test mount one; empty otherwise.
class TmpfsMount {
public:
  explicit TmpfsMount(const fs::path& at) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("riganda-test", at_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) {
      ::umount(at_.c_str());
    }
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

private:
  fs::path at_;
  bool mounted_ = false;
};

// Two files on two file systems, each the first file of a fresh tmpfs and
// so with the same inode number; under Wine both volumes have the serial
// number 0. They are two files: the output is no danger to the input, and
// the text is reflowed.
TEST(OutputIsInput, FilesOnTwoVolumesWithTheSameFileIdAreTwoFiles) {
  const TempDir dir;
  const TmpfsMount one(dir.path() / "one");
  const TmpfsMount two(dir.path() / "two");
  if (!one.mounted() || !two.mounted()) {
    GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
  }
  const fs::path input = dir.path() / "one" / "notes";
  const fs::path output = dir.path() / "two" / "notes";
  std::ofstream(input, std::ios::binary) << "two files.";
  std::ofstream(output, std::ios::binary) << "kept ";
  struct stat read_from {};
  struct stat written_to {};
  ASSERT_EQ(::stat(input.c_str(), &read_from), 0);
  ASSERT_EQ(::stat(output.c_str(), &written_to), 0);
  if (read_from.st_ino != written_to.st_ino) {
    GTEST_SKIP() << "the two fresh file systems gave their first files different inode numbers";
  }
  const int fd = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const InvocationResult result = run_program({.args = {testing::program_path(input)}, .stdout_fd = fd});
  ::close(fd);
  EXPECT_EQ(result.status, status_ok);
  EXPECT_EQ(testing::escaped(testing::read_file(output)), testing::escaped("kept two files. \r\n\r\n"));
}

} // namespace
} // namespace riganda::testing
