// A sample companion for the boards: it notes each start and the signal masks it was given in its
// directory, then puts itself in the background, as many daemons do, and idles until it is killed.
//
// For the boards' fault campaign (bench/chaos), which lays out a file named `stamps` in its
// directory, it also appends "start MS PID" there, MS being CLOCK_BOOTTIME in milliseconds at its
// start; floods its standard output, which it shares with the watchdog, from SIGUSR1 on until it
// is killed; and, when a file named `killgroup` is there, removes it and sends SIGTERM to its own
// process group once, as a companion with `kill 0` in a shell's exit trap would. Without `stamps`
// it does none of this.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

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

long long boottime_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void stamp_start() {
  const long long started = boottime_milliseconds();
  if (std::FILE *stamps = std::fopen("stamps", "a")) {
    std::fprintf(stamps, "start %lld %d\n", started, getpid());
    std::fclose(stamps);
  }
}

// The companion is its own victim too, so it ignores the signal while it sends it.
void signal_own_group_once() {
  if (unlink("killgroup") != 0) return;
  std::signal(SIGTERM, SIG_IGN);
  kill(0, SIGTERM);
  std::signal(SIGTERM, SIG_DFL);
}

volatile std::sig_atomic_t flood_asked = 0;
void ask_flood(int /*signal*/) { flood_asked = 1; }

[[noreturn]] void flood() {
  char line[100];
  std::memset(line, 'x', sizeof line);
  std::memcpy(line, "flood ", 6);
  line[sizeof line - 1] = '\n';
  for (;;) (void)!write(STDOUT_FILENO, line, sizeof line);
}

}  // namespace

int main() {
  const bool campaign = access("stamps", F_OK) == 0;
  if (campaign) stamp_start();
  note_start();
  note_signal_masks();
  if (campaign) {
    signal_own_group_once();
    std::signal(SIGUSR1, ask_flood);
  }
  if (fork() != 0) return 0;
  setsid();
  for (;;) {
    pause();
    if (flood_asked) flood();
  }
}
