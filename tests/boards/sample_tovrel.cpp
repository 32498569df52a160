// A sample companion for the boards: it notes each start and the signal masks it was given in its
// directory, then puts itself in the background, as many daemons do, and idles until it is killed.
//
// For the boards' fault campaign (bench/chaos), which lays out a file named `stamps` in its
// directory, it also appends "start MS PID OTHERS BOOT" there, MS being CLOCK_BOOTTIME in
// milliseconds at its start, OTHERS the number of companions of its account that were running
// then, its own launch aside (two at once are a duplicate), and BOOT the kernel's identity of the
// boot, since the clock starts again at every boot and the file outlives it; floods its standard
// output, which it shares with the watchdog, from SIGUSR1 on until it is killed; takes memory page
// by page from SIGUSR2 on, until a memory limit's OOM killer ends it; on SIGHUP starts children
// that sleep for the seconds that a file named `hogs` gives until no process can be started, for as
// long again as the milliseconds it gives next, appends "MS COUNT BEGAN" to a file named `hogged`,
// and ends, as a companion that leaks processes until its pids limit and then crashes would; and,
// when a file named `killgroup` is there, removes it and sends SIGTERM to its own process group
// once, as a companion with `kill 0` in a shell's exit trap would, and creates `killedgroup` once
// it was sent. Without `stamps` it does none of this. The start is stamped by the process that
// stays, after the fork that puts it in the background, so that a start that could not fork is not
// counted.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "boot_clock.h"

namespace {

void note_start() {
  if (std::FILE *launches = std::fopen("launches", "a")) {
    std::fprintf(launches, "launched %d\n", getpid());
    std::fclose(launches);
  }
}

void note_signal_masks() {
  std::FILE *status = std::fopen("/proc/self/status", "r");
  std::FILE *signals = std::fopen("signals", "w");
  char line[256];
  while (status && signals && std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0)
      std::fputs(line, signals);
  if (status) std::fclose(status);
  if (signals) std::fclose(signals);
}

// Whether process PID is a companion of this account that runs, zombies aside.
bool runs_as_companion(const char *pid) {
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s", pid);
  struct stat owner {};
  if (stat(path, &owner) != 0 || owner.st_uid != getuid()) return false;
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  std::FILE *stat_file = std::fopen(path, "r");
  if (!stat_file) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, stat_file) != nullptr;
  std::fclose(stat_file);
  const char *name_end = std::strrchr(line, ')');
  return read && std::strstr(line, " (tovrel) ") != nullptr && name_end != nullptr &&
         name_end[1] == ' ' && name_end[2] != 'Z' && name_end[2] != 'X';
}

// The companions of this account that run beside this one, but for LAUNCHER, the process that
// forked it, which is ending.
int other_companions(pid_t launcher) {
  DIR *proc = opendir("/proc");
  if (!proc) return -1;
  int others = 0;
  // One thread: readdir's reentrant twin is deprecated, and nothing here needs it.
  // cppcheck-suppress readdirCalled
  while (const dirent *entry = readdir(proc)) {
    const long pid = std::strtol(entry->d_name, nullptr, 10);
    if (pid <= 0 || pid == getpid() || pid == launcher) continue;
    if (runs_as_companion(entry->d_name)) ++others;
  }
  closedir(proc);
  return others;
}

void stamp_start(pid_t launcher) {
  const long long started = boottime_milliseconds();
  const int others = other_companions(launcher);
  char boot[40];
  read_boot_id(boot);
  if (std::FILE *stamps = std::fopen("stamps", "a")) {
    std::fprintf(stamps, "start %lld %d %d %s\n", started, getpid(), others, boot);
    std::fclose(stamps);
  }
}

// The companion is its own victim too, so it ignores the signal while it sends it.
void signal_own_group_once() {
  if (unlink("killgroup") != 0) return;
  std::signal(SIGTERM, SIG_IGN);
  const bool sent = kill(0, SIGTERM) == 0;
  std::signal(SIGTERM, SIG_DFL);
  if (!sent) return;
  if (std::FILE *mark = std::fopen("killedgroup", "w")) std::fclose(mark);
}

volatile std::sig_atomic_t flood_asked = 0;
void ask_flood(int /*signal*/) { flood_asked = 1; }
volatile std::sig_atomic_t hog_asked = 0;
void ask_hog(int /*signal*/) { hog_asked = 1; }
volatile std::sig_atomic_t fill_asked = 0;
void ask_fill(int /*signal*/) { fill_asked = 1; }

[[noreturn]] void flood() {
  char line[100];
  std::memset(line, 'x', sizeof line);
  std::memcpy(line, "flood ", 6);
  line[sizeof line - 1] = '\n';
  for (;;) (void)!write(STDOUT_FILENO, line, sizeof line);
}

// Writes to every page it takes, through a volatile pointer that the compiler cannot drop, so
// that each page is charged to the memory limit.
[[noreturn]] void hog_memory() {
  constexpr std::size_t chunk = 1 << 20, page = 4096;
  for (;;) {
    volatile char *taken = static_cast<char *>(std::malloc(chunk));
    for (std::size_t at = 0; taken != nullptr && at < chunk; at += page) taken[at] = 1;
  }
}

// The children are sleep(1) itself, under its own name, so that none counts as this companion. A
// check or launch of the watchdog that holds processes meanwhile gives them back when it ends, and
// they are taken too: the filling ends once none could be started for the patience given.
[[noreturn]] void fill_process_table() {
  constexpr timespec retry_after{0, 10'000'000};
  char seconds[16] = "1";
  long long patience_milliseconds = 2000;
  if (std::FILE *hold = std::fopen("hogs", "r")) {
    if (std::fscanf(hold, "%15s %lld", seconds, &patience_milliseconds) != 2) {
      std::strcpy(seconds, "1");
      patience_milliseconds = 2000;
    }
    std::fclose(hold);
  }
  unlink("hogs");
  const long long began = boottime_milliseconds();
  long long last_started = began;
  int started = 0;
  while (boottime_milliseconds() - last_started < patience_milliseconds) {
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sleep", "sleep", seconds, static_cast<char *>(nullptr));
      _exit(127);
    }
    if (child > 0) {
      ++started;
      last_started = boottime_milliseconds();
    } else {
      nanosleep(&retry_after, nullptr);
    }
  }
  if (std::FILE *hogged = std::fopen("hogged", "a")) {
    std::fprintf(hogged, "%lld %d %lld\n", boottime_milliseconds(), started, began);
    std::fclose(hogged);
  }
  _exit(1);
}

}  // namespace

int main() {
  const bool campaign = access("stamps", F_OK) == 0;
  note_start();
  note_signal_masks();
  if (campaign) {
    signal_own_group_once();
    std::signal(SIGUSR1, ask_flood);
    std::signal(SIGUSR2, ask_hog);
    std::signal(SIGHUP, ask_fill);
  }
  const pid_t launcher = getpid();
  if (fork() != 0) return 0;
  if (campaign) stamp_start(launcher);
  setsid();
  for (;;) {
    pause();
    if (flood_asked) flood();
    if (hog_asked) hog_memory();
    if (fill_asked) fill_process_table();
  }
}
