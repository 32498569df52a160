// The fault campaign's stamp: prints CLOCK_BOOTTIME in milliseconds, the clock on which the sample
// companion stamps its starts, then sends SIGNAL to each PID given, so that the stamp is the moment
// of the fault itself rather than of a shell's fork before it. With --ended, it then waits up to
// 60 s for every one of them to end and be reaped, and prints that moment too, on the same line: a
// check that starts after it cannot find them running.
//   chaos-stamp [--ended] [KILL|TERM|STOP|CONT|USR1|USR2|HUP|NONE PID...]
// NONE sends no signal, only checks that the processes are there, for --ended to wait for them.
// Exits 1 when a signal could not be sent, was named with no PID to send it to, or, with --ended,
// a process did not end; 2 on a wrong use, a PID that is not a positive number among them, so that
// no garbage read as 0 signals the caller's own process group.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int signal_named(const char *name) {
  static constexpr struct {
    const char *name;
    int number;
  } known[] = {{"KILL", SIGKILL}, {"TERM", SIGTERM}, {"STOP", SIGSTOP}, {"CONT", SIGCONT},
               {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"HUP", SIGHUP},   {"NONE", 0}};
  for (const auto &signal : known)
    if (std::strcmp(name, signal.name) == 0) return signal.number;
  return -1;
}

// A PID is a positive decimal number and nothing else.
pid_t pid_of(const char *text) {
  char *end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || pid <= 0 || pid > 0x3fffffff) return 0;
  return static_cast<pid_t>(pid);
}

long long boottime_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Waits up to the deadline for the process behind the descriptor to end, which poll reports as the
// descriptor becoming readable, and then to be reaped: until then procps's `ps` lists it, a zombie,
// under its name, and a check counts it as running. False when it did not.
bool ended_by(int process, long long deadline) {
  pollfd watched{process, POLLIN, 0};
  for (;;) {
    const long long left = deadline - boottime_milliseconds();
    if (left <= 0) return false;
    if (poll(&watched, 1, static_cast<int>(left)) > 0) break;
  }
  constexpr timespec reap_poll{0, 2'000'000};
  while (syscall(SYS_pidfd_send_signal, process, 0, nullptr, 0) == 0) {
    if (boottime_milliseconds() >= deadline) return false;
    nanosleep(&reap_poll, nullptr);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const bool wait_for_end = argc > 1 && std::strcmp(argv[1], "--ended") == 0;
  const int first = wait_for_end ? 2 : 1;
  if (argc <= first) {
    if (wait_for_end) return 2;
    std::printf("%lld\n", boottime_milliseconds());
    return 0;
  }
  const int number = signal_named(argv[first]);
  if (number < 0) {
    std::fprintf(stderr, "chaos-stamp: unknown signal %s\n", argv[first]);
    return 2;
  }
  constexpr int most = 64;
  pid_t pids[most];
  int count = 0;
  for (int i = first + 1; i < argc; ++i) {
    pids[count] = pid_of(argv[i]);
    if (pids[count] == 0 || count + 1 == most) {
      std::fprintf(stderr, "chaos-stamp: not a PID, or too many: %s\n", argv[i]);
      return 2;
    }
    ++count;
  }
  // Each process is held by a descriptor before the signal, so that its end is that process's.
  int processes[most];
  for (int i = 0; i < count; ++i)
    processes[i] = wait_for_end ? static_cast<int>(syscall(SYS_pidfd_open, pids[i], 0)) : -1;
  const long long sent = boottime_milliseconds();
  int status = count == 0 ? 1 : 0;
  for (int i = 0; i < count; ++i)
    if (kill(pids[i], number) != 0) status = 1;
  if (!wait_for_end) {
    std::printf("%lld\n", sent);
    return status;
  }
  const long long deadline = sent + 60'000;
  for (int i = 0; i < count; ++i)
    if (processes[i] < 0 || !ended_by(processes[i], deadline)) status = 1;
  if (status == 0)
    std::printf("%lld %lld\n", sent, boottime_milliseconds());
  else
    std::printf("%lld -\n", sent);
  return status;
}
