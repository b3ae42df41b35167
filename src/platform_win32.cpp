#include "platform.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <windows.h>

namespace riganda::platform {

namespace {

// ReadFile and WriteFile take a DWORD count.
inline constexpr std::size_t most_per_call = std::numeric_limits<DWORD>::max();

DWORD clamp_to_dword(std::size_t size) { return static_cast<DWORD>(size < most_per_call ? size : most_per_call); }

} // namespace

std::optional<Input> open_input(const ArgChar* path) {
  // Read-only, and sharing everything: other programs may read, write,
  // rename or delete the file while it is being reflowed. CreateFileW does
  // no line-end translation and knows no end-of-file byte.
  HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all; the
  // check keeps that true whatever the flags become.
  BY_HANDLE_FILE_INFORMATION info{};
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_DISK &&
      (GetFileInformationByHandle(handle, &info) == 0 || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    CloseHandle(handle);
    return std::nullopt;
  }
  // A pipe, named or not, is the one input whose quiet Windows can tell
  // (wait_for_input); a console waits for typing too, but cannot be asked
  // without taking its keystrokes.
  return Input{handle, type == FILE_TYPE_PIPE, false};
}

void close_input(Input input) { CloseHandle(input.handle); }

ReadResult read_some(Input input, unsigned char* into, std::size_t size) {
  DWORD got = 0;
  if (ReadFile(input.handle, into, clamp_to_dword(size), &got, nullptr) == 0) {
    const DWORD error = GetLastError();
    // A pipe whose writer has closed its end reports that as an error; it
    // is the end of the input. So is a named pipe whose server has
    // disconnected (DisconnectNamedPipe, once it has flushed what it
    // wrote): the documented way for a server to end a client's input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      return {0, false, false};
    }
    // A pipe in message mode reports a message longer than the read as an
    // error, with the read's bytes delivered all the same; the next read
    // goes on with the rest of the message.
    if (error == ERROR_MORE_DATA) {
      return {got, false, false};
    }
    return {0, true, false};
  }
  return {got, false, false};
}

ReadResult read_now(Input input, unsigned char* into, std::size_t size) {
  // A pipe with nothing in it, whose writer is still there (a broken pipe
  // fails the look, and the read finds the end).
  DWORD waiting = 0;
  if (input.may_pause && PeekNamedPipe(input.handle, nullptr, 0, nullptr, &waiting, nullptr) != 0 && waiting == 0) {
    return {0, false, true};
  }
  return read_some(input, into, size);
}

Wait wait_for_input(Input input, std::chrono::microseconds limit) {
  // The tick count, in milliseconds, is as fine as a sleep between looks.
  const ULONGLONG start = GetTickCount64();
  const auto waited = [start] { return std::chrono::milliseconds(GetTickCount64() - start); };
  // Windows has no call that waits for a pipe to have data: it is peeked
  // at, with a short sleep between looks, until something is there or the
  // time runs out. A pipe whose writer has gone fails the peek: that is its
  // end, which the read finds.
  while (true) {
    DWORD waiting = 0;
    if (PeekNamedPipe(input.handle, nullptr, 0, nullptr, &waiting, nullptr) == 0 || waiting > 0) {
      return {true, waited()};
    }
    const std::chrono::microseconds so_far = waited();
    if (so_far >= limit) {
      return {false, so_far};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - so_far).count();
    Sleep(static_cast<DWORD>(std::min<decltype(left)>(left, 1)));
  }
}

Output standard_output() {
  // GetConsoleMode succeeds only on a console: there each piece is written
  // through at once. Writes go straight to the handle, so the C runtime's
  // text mode never sees them and a line end stays 0D 0A.
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return Output{handle, handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0};
}

namespace {

FileIdentity identity_of(const FILE_ID_INFO& info) {
  FileIdentity identity{info.VolumeSerialNumber, {}};
  static_assert(sizeof identity.file == sizeof info.FileId.Identifier);
  std::memcpy(identity.file.data(), info.FileId.Identifier, sizeof identity.file);
  return identity;
}

} // namespace

namespace {

// The longest path Windows names, in UTF-16 units, with its terminating
// zero.
inline constexpr DWORD longest_path = 32768;

// The final path of the file a handle names, as the system resolves it,
// in `room`; empty where the handle cannot tell.
std::wstring_view final_path_of(HANDLE handle, std::array<wchar_t, longest_path>& room) {
  const DWORD length = GetFinalPathNameByHandleW(handle, room.data(), longest_path, FILE_NAME_NORMALIZED);
  return length < longest_path ? std::wstring_view(room.data(), length) : std::wstring_view();
}

// What the file system tells of a file besides its id: its size, its
// links, and the times it was made, last written and last changed.
struct FileTraits {
  LONGLONG size;
  DWORD links;
  LONGLONG made;
  LONGLONG written;
  LONGLONG changed;
  friend bool operator==(const FileTraits&, const FileTraits&) = default;
};

std::optional<FileTraits> traits_of(HANDLE handle) {
  FILE_STANDARD_INFO standard{};
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) == 0 ||
      GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
    return std::nullopt;
  }
  return FileTraits{standard.EndOfFile.QuadPart, standard.NumberOfLinks, basic.CreationTime.QuadPart,
                    basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart};
}

// Whether the two handles name one file. A file id is unique on its own
// volume only, and a volume's serial number tells it apart only where it
// is not 0: Wine reports 0 for a volume that has none (a tmpfs) and for a
// handle that it made from a descriptor the program inherited, and the
// first files of two tmpfs have the same id. A serial of 0 matches no
// other, not even 0. Then the final paths decide: the same id on two
// volumes has two paths (a second name for the file, a hard link, has a
// path of its own, and is not known there). A handle that tells neither
// its volume nor its path (Wine's for an inherited descriptor) is one file
// with the other only where everything else the file system tells of the
// two agrees as well: size, links, and three times to the tick.
bool same_file(HANDLE input, const FILE_ID_INFO& read_from, HANDLE output, const FILE_ID_INFO& written_to) {
  const FileIdentity read_identity = identity_of(read_from);
  const FileIdentity written_identity = identity_of(written_to);
  if (read_identity.file != written_identity.file) {
    return false;
  }
  if (read_from.VolumeSerialNumber != 0 && written_to.VolumeSerialNumber != 0) {
    return read_identity == written_identity;
  }
  // Room for two paths, kept out of the stack and never asked of the heap:
  // an invocation asks for no memory.
  static std::array<wchar_t, longest_path> read_room;
  static std::array<wchar_t, longest_path> written_room;
  const std::wstring_view read_path = final_path_of(input, read_room);
  const std::wstring_view written_path = final_path_of(output, written_room);
  if (!read_path.empty() && !written_path.empty()) {
    return read_path == written_path;
  }
  const std::optional<FileTraits> read_traits = traits_of(input);
  return read_traits.has_value() && read_traits == traits_of(output);
}

} // namespace

bool output_is_input(Input input, Output output) {
  // Only a file on disk keeps what is written for a later read.
  if (GetFileType(input.handle) != FILE_TYPE_DISK || GetFileType(output.handle) != FILE_TYPE_DISK) {
    return false;
  }
  // The identity query needs no access right beyond the handle itself, so
  // it works on a handle opened for writing only, as a redirection makes
  // it. Before Windows 8 it fails, and the program goes on unchecked.
  FILE_ID_INFO read_from{};
  FILE_ID_INFO written_to{};
  LARGE_INTEGER size{};
  if (GetFileInformationByHandleEx(input.handle, FileIdInfo, &read_from, sizeof read_from) == 0 ||
      GetFileInformationByHandleEx(output.handle, FileIdInfo, &written_to, sizeof written_to) == 0 ||
      GetFileSizeEx(input.handle, &size) == 0 || !same_file(input.handle, read_from, output.handle, written_to)) {
    return false;
  }
  // Whether a handle was opened for appending cannot be asked of it. That
  // matters only for an empty file: a file with text in it is refused
  // wherever the output stands, and with an empty file appended to, the
  // program runs, reads nothing and writes nothing.
  const FileIdentity identity = identity_of(read_from);
  return output_feeds_input(InputFacts{identity, FileKind::regular, static_cast<std::uint64_t>(size.QuadPart)},
                            identity, false);
}

// A Windows pipe's buffer is fixed by whoever made it; there is nothing to
// ready.
void prepare_for_blocks(Output /*output*/) {}

namespace {

// Standard output may be a pipe left in non-blocking mode (PIPE_NOWAIT) by
// whoever started us: when it is full, WriteFile succeeds with nothing
// written. Windows has no call that waits for room in such a pipe, so the
// writer sleeps for a moment and tries again, as the POSIX side waits in
// poll(). Any other handle that takes nothing would never take more.
bool wait_for_room(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_PIPE) {
    return false;
  }
  Sleep(1);
  return true;
}

} // namespace

WriteResult write_all(Output output, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    DWORD put = 0;
    if (WriteFile(output.handle, bytes, clamp_to_dword(size), &put, nullptr) == 0) {
      // A pipe whose reader has closed its end fails every write: with
      // ERROR_NO_DATA while it is being closed, ERROR_BROKEN_PIPE once it
      // is gone. There is no signal to ignore on Windows.
      const DWORD error = GetLastError();
      return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ? WriteResult::output_gone : WriteResult::failed;
    }
    if (put == 0 && !wait_for_room(output.handle)) {
      return WriteResult::failed;
    }
    bytes += put;
    size -= put;
  }
  return WriteResult::written;
}

bool close_output(Output output) {
  // A process started without standard output has no handle for it, or a
  // stale one: there was nothing to close, and nothing was lost. A file
  // system that writes back later, a network share say, may report a
  // failed write only here.
  if (output.handle == nullptr || output.handle == INVALID_HANDLE_VALUE) {
    return true;
  }
  return CloseHandle(output.handle) != 0 || GetLastError() == ERROR_INVALID_HANDLE;
}

} // namespace riganda::platform
