// Test-only library, preloaded into the daemon: it shortens every sleep(N) to N times
// SHIM_MS_PER_SECOND milliseconds and notes each request in SHIM_SLEEP_LOG, so that tests can run
// many cycles quickly and still see which period the daemon asked for; SHIM_FAIL_FORK makes fork
// fail. It uses only the C library, so that the shells and tools the daemon starts load nothing
// more.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

extern "C" unsigned int sleep(unsigned int seconds) {
  if (const char *log = getenv("SHIM_SLEEP_LOG")) {
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dprintf(fd, "%u\n", seconds);
      close(fd);
    }
  }
  const char *scale = getenv("SHIM_MS_PER_SECOND");
  const long milliseconds = static_cast<long>(seconds) * (scale ? atol(scale) : 1000);
  timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&delay, &delay) == -1 && errno == EINTR) {
  }
  return 0;
}

extern "C" pid_t fork() {
  if (getenv("SHIM_FAIL_FORK")) {
    errno = EAGAIN;
    return -1;
  }
  using fork_function = pid_t (*)();
  return reinterpret_cast<fork_function>(dlsym(RTLD_NEXT, "fork"))();
}
