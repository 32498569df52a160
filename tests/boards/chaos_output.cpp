// The fault campaign's watch on the watchdogs' output (bench/chaos): every 100 ms, for each running
// watchdog of the campaign's accounts, whether its standard output has room for a line. A
// watchdog's line waits, up to its deadline, while its output has none: where its companion has
// flooded the stream that they share, the log's reader may take many seconds to catch up. That wait
// is the fault's, allowed at each fault, and says nothing of the watchdog's own pace, so the judge
// leaves the watchdog's steps in which its output was full out of the medians that it compares with
// the control's. Each spell without room is appended, once it is over, to DIR/fullI for instance I
// as
//   full START END WATCHDOG BOOT
// on the board's CLOCK_BOOTTIME in milliseconds, BOOT being the kernel's identity of the boot.
//   chaos-output DIR INSTANCES
// Instance I's watchdog is the process named tovrel-watchdog whose owner is uid 1000+I. Runs as
// root until SIGTERM, which ends each spell still open at that moment.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "boot_clock.h"

namespace {

constexpr int first_uid = 1000;
constexpr int most_instances = 64;
constexpr int most_watched = 128;
constexpr timespec probe_interval{0, 100'000'000};
// The process table is walked for new watchdogs every fifth probe: a restarted watchdog is watched
// from its first half second on, before its first check.
constexpr int probes_per_walk = 5;

volatile std::sig_atomic_t ending = 0;
void end_watch(int /*signal*/) { ending = 1; }

// A descriptor of this process's, closed when it goes or is replaced.
class descriptor {
 public:
  descriptor() = default;
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() { reset(); }
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  descriptor &operator=(descriptor &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One watchdog: a descriptor of the process, that of its output, the same open file as its own,
// and since when its output has had no room, or -1. A pid of 0 marks a free entry.
struct watched {
  int pid = 0;
  int instance = 0;
  descriptor process;
  descriptor output;
  long long full_since = -1;
};

void forget(watched &w) {
  w.process.reset();
  w.output.reset();
  w.pid = 0;
  w.instance = 0;
  w.full_since = -1;
}

class directory {
 public:
  explicit directory(DIR *opened) : handle_(opened) {}
  ~directory() {
    if (handle_ != nullptr) closedir(handle_);
  }
  directory(const directory &) = delete;
  directory &operator=(const directory &) = delete;
  DIR *get() const { return handle_; }

 private:
  DIR *handle_;
};

int number_of(const char *text) {
  char *end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || number < 0 || number > 0x3fffffff) return -1;
  return static_cast<int>(number);
}

// Whether process PID, of the campaign's INSTANCES, is a watchdog; sets its instance.
bool is_watchdog(int pid, int instances, int &instance) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat owner {};
  if (stat(path, &owner) != 0) return false;
  instance = static_cast<int>(owner.st_uid) - first_uid;
  if (instance < 1 || instance > instances) return false;
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  const descriptor comm{open(path, O_RDONLY | O_CLOEXEC)};
  if (comm.get() < 0) return false;
  char name[32] = {};
  const ssize_t got = read(comm.get(), name, sizeof name - 1);
  return got > 0 && std::strcmp(name, "tovrel-watchdog\n") == 0;
}

bool known(const std::array<watched, most_watched> &all, int pid) {
  return std::any_of(all.begin(), all.end(), [pid](const watched &w) { return w.pid == pid; });
}

bool has_ended(int process) {
  pollfd exited{process, POLLIN, 0};
  return poll(&exited, 1, 0) == 1;
}

// Forgets each process that is no longer a watchdog, as a launch's child once it has become the
// companion (one that has ended is the next probe's to close), and starts watching each watchdog
// not yet watched. One that finds no free entry is
// said on the report, whose judge then lacks its spells.
void walk_for_watchdogs(std::array<watched, most_watched> &all, int instances) {
  for (watched &w : all) {
    int instance = 0;
    if (w.pid != 0 && !has_ended(w.process.get()) && !is_watchdog(w.pid, instances, instance))
      forget(w);
  }
  const directory proc{opendir("/proc")};
  if (proc.get() == nullptr) return;
  // One thread: readdir's reentrant twin is deprecated, and nothing here needs it.
  // cppcheck-suppress readdirCalled
  while (const dirent *entry = readdir(proc.get())) {
    int instance = 0;
    const int pid = number_of(entry->d_name);
    if (pid <= 0 || known(all, pid) || !is_watchdog(pid, instances, instance)) continue;
    const auto free_entry =
        std::find_if(all.begin(), all.end(), [](const watched &w) { return w.pid == 0; });
    if (free_entry == all.end()) {
      char line[96];
      const int length = std::snprintf(
          line, sizeof line, "CHAOS-DEBUG chaos-output: no room to watch watchdog %d\n", pid);
      if (length > 0 && length < static_cast<int>(sizeof line)) {
        const ssize_t written = write(STDOUT_FILENO, line, static_cast<std::size_t>(length));
        (void)written;
      }
      continue;
    }
    watched &w = *free_entry;
    w.process = descriptor{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    if (w.process.get() >= 0)
      w.output =
          descriptor{static_cast<int>(syscall(SYS_pidfd_getfd, w.process.get(), STDOUT_FILENO, 0))};
    w.pid = pid;
    w.instance = instance;
    if (w.output.get() < 0) forget(w);
  }
}

void append_spell(const char *dir, const watched &w, long long end, const char (&boot)[40]) {
  char path[4096];
  std::snprintf(path, sizeof path, "%s/full%d", dir, w.instance);
  const descriptor file{open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.get() < 0) return;
  char line[160];
  const int length =
      std::snprintf(line, sizeof line, "full %lld %lld %d %s\n", w.full_since, end, w.pid, boot);
  if (length > 0 && length < static_cast<int>(sizeof line)) {
    const ssize_t written = write(file.get(), line, static_cast<std::size_t>(length));
    (void)written;
  }
}

// A hung-up or failing output makes no line wait: its writes fail at once.
bool has_room(int output) {
  pollfd writable{output, POLLOUT, 0};
  if (poll(&writable, 1, 0) < 0) return true;
  return (writable.revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void probe(std::array<watched, most_watched> &all, const char *dir, const char (&boot)[40]) {
  const long long now = boottime_milliseconds();
  for (watched &w : all) {
    if (w.pid == 0) continue;
    const bool ended = has_ended(w.process.get());
    const bool room = ended || has_room(w.output.get());
    if (!room && w.full_since < 0) w.full_since = now;
    if ((room || ending) && w.full_since >= 0) {
      append_spell(dir, w, now, boot);
      w.full_since = -1;
    }
    if (ended) forget(w);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const int instances = argc == 3 ? number_of(argv[2]) : -1;
  if (instances < 1 || instances > most_instances) {
    std::fprintf(stderr, "usage: chaos-output DIR INSTANCES\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = end_watch;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  char boot[40];
  read_boot_id(boot);
  std::array<watched, most_watched> all{};
  for (int round = 0; !ending; ++round) {
    if (round % probes_per_walk == 0) walk_for_watchdogs(all, instances);
    probe(all, argv[1], boot);
    nanosleep(&probe_interval, nullptr);
  }
  probe(all, argv[1], boot);
  return 0;
}
