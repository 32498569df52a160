// Linked into a test-only twin of the daemon with -Wl,--wrap=sleep,--wrap=fork, so that tests can
// run many cycles quickly, in every build (static and sanitized ones included): each sleep(N) lasts
// N times TOVREL_TEST_MS_PER_SECOND milliseconds and is noted in TOVREL_TEST_SLEEP_LOG, so that
// tests still see which period the daemon asked for; TOVREL_TEST_FAIL_FORK makes fork fail.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// The linker's --wrap option fixes these names.
extern "C" pid_t __real_fork();  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

extern "C" unsigned int
__wrap_sleep(  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
    unsigned int seconds) {
  if (const char *log = std::getenv("TOVREL_TEST_SLEEP_LOG")) {
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dprintf(fd, "%u\n", seconds);
      close(fd);
    }
  }
  const char *scale = std::getenv("TOVREL_TEST_MS_PER_SECOND");
  const long milliseconds =
      static_cast<long>(seconds) * (scale ? std::strtol(scale, nullptr, 10) : 1000);
  timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&delay, &delay) == -1 && errno == EINTR) {
  }
  return 0;
}

extern "C" pid_t
__wrap_fork() {  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
  if (std::getenv("TOVREL_TEST_FAIL_FORK")) {
    errno = EAGAIN;
    return -1;
  }
  return __real_fork();
}
