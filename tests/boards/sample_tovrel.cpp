// A sample companion for the boards: it notes each start and the signal masks it was given in its
// directory, then puts itself in the background, as many daemons do, and idles until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

}  // namespace

int main() {
  note_start();
  note_signal_masks();
  if (fork() != 0) return 0;
  setsid();
  for (;;) pause();
}
