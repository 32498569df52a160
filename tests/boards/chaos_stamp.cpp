// The fault campaign's stamp: prints CLOCK_BOOTTIME in milliseconds, the clock on which the sample
// companion stamps its starts, then sends SIGNAL to each PID given, so that the stamp is the moment
// of the fault itself rather than of a shell's fork before it.
//   chaos-stamp [KILL|TERM|STOP|CONT|USR1|USR2|HUP PID...]
// Exits 1 when a signal could not be sent, or was named with no PID to send it to.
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
               {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"HUP", SIGHUP}};
  for (const auto &signal : known)
    if (std::strcmp(name, signal.name) == 0) return signal.number;
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  int status = 0;
  if (argc > 1) {
    const int number = signal_named(argv[1]);
    if (number < 0) {
      std::fprintf(stderr, "chaos-stamp: unknown signal %s\n", argv[1]);
      return 2;
    }
    if (argc == 2) status = 1;
    for (int i = 2; i < argc; ++i)
      if (kill(static_cast<pid_t>(std::atoi(argv[i])), number) != 0) status = 1;
  }
  std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
  return status;
}
