/*
 * Gives tests real files to read from and write to, each in a temporary folder of its own.
 * InputFile and OutputFile hold a TempDir as a member, so their destructors close the handle first
 * and the folder is removed after that.
 */
#include "test_support.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace riganda::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / ("riganda-test-" + std::to_string(entropy()));
    // Gives false when the name is already taken, and another is tried; other errors throw.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  // Taking an error code keeps remove_all from throwing out of the destructor on a file system
  // error.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path TempDir::write(std::string_view name, std::string_view content) const {
  const fs::path file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
  return file;
}

// A file that cannot be opened gives an empty string, not an error.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

InputFile::InputFile(std::string_view content) {
  const fs::path file = dir_.write("input", content);
  const std::optional<platform::Input> opened = platform::open_input(file.c_str());
  // Throwing here still removes the folder, as `dir_` is already built, but skips ~InputFile,
  // which would have no input to close.
  if (!opened) {
    throw std::runtime_error("cannot open " + file.string());
  }
  input_ = *opened;
}

InputFile::~InputFile() { platform::close_input(input_); }

OutputFile::OutputFile() : path_(dir_.path() / "output") {
#ifdef _WIN32
  // Sharing for reading lets contents() open the file while this handle is still open.
  HANDLE handle = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot make " + path_.string());
  }
  output_ = platform::Output{handle, false};
#else
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot make " + path_.string());
  }
  output_ = platform::Output{fd, false};
#endif
}

OutputFile::~OutputFile() {
#ifdef _WIN32
  CloseHandle(output_.handle);
#else
  ::close(output_.handle);
#endif
}

Bytes OutputFile::contents() const { return read_file(path_); }

void PrintTo(const Piece& piece, std::ostream* out) {
  *out << '"' << escaped(piece.text) << '"' << (piece.continues ? "+" : "");
}

} // namespace riganda::testing
