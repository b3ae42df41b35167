// The first and only process of the emulated machine that
// scripts/bochs_run.sh boots in Bochs: it makes a small system for one test
// program, runs it, hands its output and exit status back to the host, and
// switches the machine off.
//
// The host gets the program's bytes through the two emulated parallel
// ports, which Bochs writes to files as they come: no terminal stands in
// between to turn line ends into CR LF, and no baud rate holds them back.
// Standard output goes to the first port, standard error to the second.
// The exit status, and anything that goes wrong here, goes to the serial
// console, which the host reads for the status line.
//
// What to run is in /bochs-run, written by the host script: argv and envp
// hold NUL-terminated strings, cwd the folder to start in.
//
// Built static, with no C++ library beyond what the C headers bring, so that
// it needs nothing else in the initramfs.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/io.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr unsigned short stdout_port = 0x378; // LPT1
constexpr unsigned short stderr_port = 0x278; // LPT2
// Bochs stops at once when "Shutdown" is written to this port: quicker than
// the kernel's power-off, and it needs no ACPI.
constexpr unsigned short bochs_shutdown_port = 0x8900;

int console = -1;
bool ports_reachable = false;

void put_line(const std::string& line) {
  if (console >= 0) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(console, text.data(), text.size());
  }
}

// Our own messages on the console, told apart from the kernel's.
void say(const std::string& text) { put_line("bochs-run-init: " + text); }

// Writes one byte to an emulated printer: the byte on the data lines, then
// a strobe pulse, with the printer kept selected and out of reset (control
// bits 2 and 3) throughout.
void print_byte(unsigned short port, unsigned char byte) {
  outb(byte, port);
  outb(0x0D, port + 2);
  outb(0x0C, port + 2);
}

void mount_or_say(const char* source, const char* target, const char* type, const char* options) {
  ::mkdir(target, 0755);
  if (::mount(source, target, type, 0, options) != 0) {
    say(std::string("cannot mount ") + target + ": " + std::strerror(errno));
  }
}

// NUL-terminated strings from one of the host's files.
std::vector<std::string> read_strings(const char* path) {
  std::vector<std::string> strings;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    return strings;
  }
  std::string current;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    if (c == '\0') {
      strings.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  std::fclose(file);
  return strings;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) {
    result.push_back(s.data());
  }
  result.push_back(nullptr);
  return result;
}

// Reports the status, waits until the console has sent every byte of it,
// and switches the machine off.
[[noreturn]] void finish(int status) {
  // The line the host script looks for, alone on its line.
  put_line("\nbochs-run-status: " + std::to_string(status));
  if (console >= 0) {
    ::tcdrain(console);
  }
  // Every byte of the program's output went out before this: the relay
  // writes to the ports as it reads.
  for (const char c : std::string("Shutdown")) {
    if (ports_reachable) {
      outb(static_cast<unsigned char>(c), bochs_shutdown_port);
    }
  }
  // Only if this is not Bochs, or its port is off.
  ::sync();
  ::reboot(RB_POWER_OFF);
  for (;;) {
    ::pause();
  }
}

volatile sig_atomic_t child_changed = 0;
void note_child(int) { child_changed = 1; }

} // namespace

int main() {
  mount_or_say("devtmpfs", "/dev", "devtmpfs", "mode=0755");
  console = ::open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  mount_or_say("proc", "/proc", "proc", nullptr);
  mount_or_say("sysfs", "/sys", "sysfs", nullptr);
  mount_or_say("devpts", "/dev/pts", "devpts", "mode=0620,ptmxmode=0666");
  mount_or_say("tmpfs", "/dev/shm", "tmpfs", "mode=1777");
  // The temporary folder stays on the root file system, which is in memory
  // and writable already: a mount here would hide files the host put there.
  ::mkdir("/tmp", 01777);
  ::chmod("/tmp", 01777);

  // The parallel ports and Bochs's own port are above what ioperm reaches.
  if (::iopl(3) != 0) {
    say(std::string("cannot reach the I/O ports: ") + std::strerror(errno));
    finish(125);
  }
  ports_reachable = true;

  std::vector<std::string> args = read_strings("/bochs-run/argv");
  std::vector<std::string> env = read_strings("/bochs-run/envp");
  std::vector<std::string> cwd = read_strings("/bochs-run/cwd");
  if (args.empty()) {
    say("nothing to run: /bochs-run/argv is missing or empty");
    finish(125);
  }

  say("starting " + args[0]);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    say(std::string("cannot make a pipe: ") + std::strerror(errno));
    finish(125);
  }

  // SIGCHLD stays blocked but for the wait in ppoll, so that the program's
  // end is never missed between a check and the wait.
  struct sigaction on_child {};
  on_child.sa_handler = note_child;
  ::sigaction(SIGCHLD, &on_child, nullptr);
  sigset_t blocked;
  sigset_t during_wait;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &blocked, &during_wait);

  const pid_t child = ::fork();
  if (child < 0) {
    say(std::string("cannot fork: ") + std::strerror(errno));
    finish(125);
  }
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &during_wait, nullptr);
    ::signal(SIGCHLD, SIG_DFL);
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!cwd.empty() && ::chdir(cwd[0].c_str()) != 0) {
      dprintf(2, "bochs-run-init: cannot enter %s: %s\n", cwd[0].c_str(), std::strerror(errno));
      _exit(126);
    }
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    ::execve(argv[0], argv.data(), envp.data());
    dprintf(2, "bochs-run-init: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // Relays both streams while the program runs, and then what its pipes
  // still hold. A process it left behind may keep a pipe open, so once the
  // program has ended the relay takes only what is there and stops.
  pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  const unsigned short ports[2] = {stdout_port, stderr_port};
  int status = 0;
  bool ended = false;
  const auto reap = [&](int options) {
    int reaped = 0;
    pid_t done = 0;
    while ((done = ::waitpid(-1, &reaped, options)) > 0) {
      if (done == child) {
        status = reaped;
        ended = true;
        return;
      }
    }
    if (done < 0 && errno == ECHILD) {
      say("the program is gone without its status");
      finish(125);
    }
  };
  unsigned char buffer[4096];
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    reap(WNOHANG);
    const timespec no_wait{};
    streams[0].revents = streams[1].revents = 0;
    const int ready = ::ppoll(streams, 2, ended ? &no_wait : nullptr, &during_wait);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
      if (got <= 0 && !(got < 0 && errno == EINTR)) {
        ::close(streams[i].fd);
        streams[i].fd = -1;
      }
      for (ssize_t b = 0; b < got; ++b) {
        print_byte(ports[i], buffer[b]);
      }
    }
  }
  while (!ended) {
    reap(0);
  }
  if (WIFSIGNALED(status)) {
    say("the program was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
        ")");
    finish(128 + WTERMSIG(status));
  }
  finish(WEXITSTATUS(status));
}
