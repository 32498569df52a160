// The fault campaign's control on the boards (bench/chaos): a process that does in time what a
// watchdog does, without being one, run beside the watchdogs in the same standing, so that what a
// fault does to the whole board (a loaded processor, a stalled reader of the log) can be told from
// what it does to a watchdog. It starts as the watchdog starts: it forks, the parent ends at once
// with status 1, and the child takes a session of its own. Then every half second it wakes, writes
// a line to standard output through the daemon's own console, which waits for a slow reader up to
// the line's deadline as the watchdog's lines wait, judges its environment and its launch by the
// daemon's own code, as a watchdog does before each check and each launch (its directory holds a
// `tovrel` that is never run, so that the judgement is the watchdogs' and says nothing), and runs
// `sh -c ./chaos-tick` where a watchdog would launch, which the campaign's /bin/sh (chaos_sh.cpp)
// stamps in ./checks as a launch and ends at once. It appends to ./ticks, on the board's
// CLOCK_BOOTTIME in milliseconds:
//   begin FORKED BOOT   once, FORKED being the moment this process was forked, as the kernel keeps
//                       it, at 100 ticks a second, rounded down
//   woke MS BOOT        each time it wakes from its sleep
//   wrote MS BOOT       each time its line is done, written or dropped
// BOOT being the kernel's identity of the boot, since the clock starts again at every boot and the
// file outlives it. It runs until it is killed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "boot_clock.h"
#include "check_environment.h"
#include "console_line.h"
#include "launch_refusal.h"

namespace {

constexpr int invoker_exit_status = 1;
constexpr int no_control_exit_status = 0;
// The watchdog sleeps a relative period between checks, so that a board that is slow to wake it
// delays every later cycle too; the control sleeps the same way, ten times as often.
constexpr timespec half_second{0, 500'000'000};

// The moment this process was forked, in the milliseconds of CLOCK_BOOTTIME, or -1, read as
// chaos_sh.cpp reads its own.
long long forked_milliseconds() {
  const descriptor stat{open("/proc/self/stat", O_RDONLY | O_CLOEXEC)};
  if (stat.get() < 0) return -1;
  char line[1024] = {};
  if (read(stat.get(), line, sizeof line - 1) <= 0) return -1;
  const char *field = std::strrchr(line, ')');
  // After the name come the state, field 3, and 18 more fields up to the start, field 22.
  for (int at = 2; field != nullptr && at < 22; ++at) field = std::strchr(field + 1, ' ');
  if (field == nullptr) return -1;
  char *end = nullptr;
  const long long ticks = std::strtoll(field + 1, &end, 10);
  if (end == field + 1 || *end != ' ') return -1;
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// Appends "WHAT MS BOOT" to the ticks file in one write, so that the line reaches the file whole
// even where the control is killed in the middle of a cycle.
void stamp(const descriptor &ticks, const char *what, long long milliseconds,
           const char (&boot)[40]) {
  char line[128];
  const int length = std::snprintf(line, sizeof line, "%s %lld %s\n", what, milliseconds, boot);
  if (length <= 0 || length >= static_cast<int>(sizeof line)) return;
  const ssize_t written = write(ticks.get(), line, static_cast<std::size_t>(length));
  (void)written;
}

void ignore_signal(int /*signal*/) {}

// A reader of the output that goes away must not end the control, as it does not end the watchdog.
// The signal is caught rather than ignored, as the watchdog does, so that the shells it starts get
// SIGPIPE at its default, as the watchdog's do.
void survive_a_lost_reader() {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// Runs `sh -c ./chaos-tick` as the watchdog runs its launch, through /bin/sh with the environment
// as given, and waits for it to end. Where no process can be started, as when the account may
// start no more, the tick is skipped, and the next comes half a second later.
void run_tick() {
  char shell_name[] = "sh";
  char command_option[] = "-c";
  char command[] = "./chaos-tick";
  char *const arguments[] = {shell_name, command_option, command, nullptr};
  pid_t shell = -1;
  if (posix_spawn(&shell, "/bin/sh", nullptr, nullptr, arguments, environ) != 0) return;
  while (waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main() {
  // As the watchdog starts: the invoker's process ends with status 1 and the child runs on, or,
  // where no child could be forked, with status 0 and nothing left running.
  const pid_t child = fork();
  if (child > 0) _exit(invoker_exit_status);
  if (child < 0) return no_control_exit_status;
  setsid();

  char boot[40];
  read_boot_id(boot);
  const descriptor ticks{open("ticks", O_WRONLY | O_APPEND | O_CLOEXEC)};
  if (ticks.get() < 0) {
    std::perror("chaos-control: ./ticks");
    return 1;
  }
  stamp(ticks, "begin", forked_milliseconds(), boot);
  survive_a_lost_reader();
  check_environment environment;
  console output;
  for (;;) {
    nanosleep(&half_second, nullptr);
    stamp(ticks, "woke", boottime_milliseconds(), boot);
    output.write_line("control woke");
    stamp(ticks, "wrote", boottime_milliseconds(), boot);
    environment.judge(output);
    (void)launch_refused(output);
    run_tick();
  }
}
