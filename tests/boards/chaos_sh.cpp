// The fault campaign's /bin/sh on the boards (bench/chaos), put in front of the board's own shell,
// /chaos/real-sh, which it runs with the same arguments. A watchdog runs its check as `sh -c "ps -A
// | grep tovrel"` and its launch as `sh -c ./tovrel`; where it runs them in a directory that holds
// a file named `checks`, as the campaign's instances do, this appends to that file, on the board's
// CLOCK_BOOTTIME in milliseconds:
//   check START END WATCHDOG FORKED FOUND BOOT   once the check's pipeline has ended, FOUND being
//                                                "found:PID" with the first process that the
//                                                watchdog's own rule takes for the companion
//                                                ("found:?" where its line gave no PID), or
//                                                "absent" ("-" for END and FOUND where no process
//                                                could be started)
//   launch START WATCHDOG FORKED PID BOOT  as the launch starts
// WATCHDOG being the process that ran it, FORKED the moment it forked the process that runs this,
// as the kernel keeps it, at 100 ticks a second, rounded down, PID this process's own, which the
// board's shell keeps as it takes this one's place, and BOOT the kernel's identity of the boot,
// since the clock starts again at every boot and the file outlives it. The campaign's control
// (chaos_control.cpp) runs `sh -c ./chaos-tick` where a watchdog would launch: that stamps the
// same launch line and exits at once, without the board's shell, since the control has nothing to
// start. The shell, not `ps`, is wrapped because BusyBox's shell runs its own `ps` without a look
// at the search path. Anything else runs the board's shell straight away, with no process added.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "boot_clock.h"

namespace {

constexpr char real_shell[] = "/chaos/real-sh";

// The moment this process was forked, in the milliseconds of CLOCK_BOOTTIME, or -1.
long long forked_milliseconds() {
  std::FILE *stat = std::fopen("/proc/self/stat", "r");
  if (!stat) return -1;
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  const char *field = read ? std::strrchr(line, ')') : nullptr;
  // After the name come the state, field 3, and 18 more fields up to the start, field 22.
  for (int at = 2; field != nullptr && at < 22; ++at) field = std::strchr(field + 1, ' ');
  long long ticks = -1;
  if (field == nullptr || std::sscanf(field, " %lld", &ticks) != 1) return -1;
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// The watchdog's rule for a line of its check: the text from the first "tovrel" to the end of the
// line is the name itself, or the name in braces before a command line, and not the pipeline's own
// grep.
bool names_companion(const char *line) {
  constexpr char name[] = "tovrel";
  constexpr char grep[] = "grep ";
  const char *match = std::strstr(line, name);
  if (match == nullptr) return false;
  if (match - line >= 5 && std::memcmp(match - 5, grep, 5) == 0) return false;
  const char *after = match + sizeof name - 1;
  return *after == '\0' || std::strcmp(after, "\n") == 0 || std::strncmp(after, "} ", 2) == 0;
}

// The PID with which a line of `ps` begins, or -1 where it begins with none, as the rest of a line
// longer than the buffer does.
long pid_leading(const char *line) {
  char *end = nullptr;
  const long pid = std::strtol(line, &end, 10);
  return end != line && pid > 0 && *end == ' ' ? pid : -1;
}

bool runs(int argc, char **argv, const char *command) {
  return argc == 3 && std::strcmp(argv[1], "-c") == 0 && std::strcmp(argv[2], command) == 0;
}

[[noreturn]] void run_real_shell(char **argv) {
  execv(real_shell, argv);
  std::perror(real_shell);
  _exit(127);
}

}  // namespace

int main(int argc, char **argv) {
  const long long started = boottime_milliseconds();
  const bool check = runs(argc, argv, "ps -A | grep tovrel");
  const bool launch = runs(argc, argv, "./tovrel");
  const bool tick = runs(argc, argv, "./chaos-tick");
  const int checks = check || launch || tick ? open("checks", O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
  if (checks < 0) run_real_shell(argv);
  const pid_t watchdog = getppid();
  const long long forked = forked_milliseconds();
  char boot[40];
  read_boot_id(boot);
  if (launch || tick) {
    dprintf(checks, "launch %lld %d %lld %d %s\n", started, watchdog, forked, getpid(), boot);
    close(checks);
    // The control's tick ends once stamped: it times when a launch begins, with nothing to start.
    if (tick) return 0;
    run_real_shell(argv);
  }
  // The pipeline's lines pass through here, so that what the check found is known: "found" where
  // a line names the companion as the watchdog's rule has it, "absent" where none does.
  int lines[2];
  const pid_t shell = pipe(lines) == 0 ? fork() : -1;
  if (shell < 0) {
    dprintf(checks, "check %lld - %d %lld - %s\n", started, watchdog, forked, boot);
    close(checks);
    run_real_shell(argv);
  }
  if (shell == 0) {
    dup2(lines[1], STDOUT_FILENO);
    close(lines[0]);
    close(lines[1]);
    run_real_shell(argv);
  }
  close(lines[1]);
  // A watchdog that has read what it needs closes its end; the rest is read and dropped.
  std::signal(SIGPIPE, SIG_IGN);
  std::FILE *from_shell = fdopen(lines[0], "r");
  char line[1024];
  long found = 0;
  bool passing = true;
  while (from_shell && std::fgets(line, sizeof line, from_shell)) {
    if (found == 0 && names_companion(line)) found = pid_leading(line);
    if (passing) passing = write(STDOUT_FILENO, line, std::strlen(line)) >= 0;
  }
  close(STDOUT_FILENO);
  int status = 0;
  while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
  char what[32] = "absent";
  if (found > 0) std::snprintf(what, sizeof what, "found:%ld", found);
  if (found < 0) std::strcpy(what, "found:?");
  dprintf(checks, "check %lld %lld %d %lld %s %s\n", started, boottime_milliseconds(), watchdog,
          forked, what, boot);
  close(checks);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
