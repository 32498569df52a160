#include "console_line.h"

#include <poll.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace {

// A reader that reads ten times a second never makes a line wait that long, while a stalled one (a
// full pipe nobody reads, a terminal stopped with XOFF) delays a cycle of two lines by a second at
// most. The output's shared open file description, which the companion and the invoker's terminal
// use too, keeps its flags: the wait is a poll before each write and a timer during it, never a
// non-blocking write.
constexpr long line_wait_milliseconds = 500;
// After the first tick the timer ticks again this often, in case the first came just before the
// write began to wait.
constexpr long retick_milliseconds = 50;
constexpr long nanoseconds_per_millisecond = 1'000'000;
constexpr long microseconds_per_millisecond = 1'000;
constexpr long milliseconds_per_second = 1'000;

void interrupt_write(int /*signal*/) {}

timeval as_timeval(long milliseconds) {
  return {milliseconds / milliseconds_per_second,
          (milliseconds % milliseconds_per_second) * microseconds_per_millisecond};
}

// Whoever else writes to the output (the companion shares it) may take the room that a poll saw
// before our write gets it, and the write would then wait for the reader. So while a line is
// written, SIGALRM is caught without SA_RESTART and a timer interrupts the write at the deadline.
// Everything is put back as it was when the line is done, so nothing of it reaches a companion.
class write_deadline {
 public:
  write_deadline() {
    clock_gettime(CLOCK_MONOTONIC, &start_);
    struct sigaction interrupt {};
    interrupt.sa_handler = interrupt_write;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGALRM, &interrupt, &given_action_);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, &given_mask_);
    const itimerval ticks{as_timeval(retick_milliseconds), as_timeval(line_wait_milliseconds)};
    setitimer(ITIMER_REAL, &ticks, nullptr);
  }
  ~write_deadline() {
    const itimerval stopped{};
    setitimer(ITIMER_REAL, &stopped, nullptr);
    sigprocmask(SIG_SETMASK, &given_mask_, nullptr);
    sigaction(SIGALRM, &given_action_, nullptr);
  }
  write_deadline(const write_deadline &) = delete;
  write_deadline &operator=(const write_deadline &) = delete;

  long milliseconds_left() const {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return line_wait_milliseconds - (now.tv_sec - start_.tv_sec) * milliseconds_per_second -
           (now.tv_nsec - start_.tv_nsec) / nanoseconds_per_millisecond;
  }

 private:
  timespec start_{};
  struct sigaction given_action_ {};
  sigset_t given_mask_{};
};

enum class readiness { ready, interrupted, never };

readiness output_ready_within(long milliseconds) {
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  const int ready = poll(&output, 1, static_cast<int>(milliseconds));
  if (ready == -1 && errno == EINTR) return readiness::interrupted;
  return ready == 1 && (output.revents & POLLNVAL) == 0 ? readiness::ready : readiness::never;
}

// Moves past the first `written` bytes of the parts; returns how many parts are left.
int skip_written(iovec *&parts, int count, std::size_t written) {
  while (count > 0 && written >= parts->iov_len) {
    written -= parts->iov_len;
    ++parts;
    --count;
  }
  if (count > 0) {
    parts->iov_base = static_cast<char *>(parts->iov_base) + written;
    parts->iov_len -= written;
  }
  return count;
}

}  // namespace

void write_line(const char *line) {
  char line_feed = '\n';
  // writev only reads the parts it is given.
  iovec all_parts[2] = {{const_cast<char *>(line), std::strlen(line)}, {&line_feed, 1}};
  iovec *parts = all_parts;
  int left = 2;
  const write_deadline deadline;
  while (left > 0) {
    const long milliseconds_left = deadline.milliseconds_left();
    if (milliseconds_left <= 0) return;
    const readiness output = output_ready_within(milliseconds_left);
    if (output == readiness::never) return;
    if (output == readiness::interrupted) continue;
    const ssize_t written = writev(STDOUT_FILENO, parts, left);
    if (written >= 0)
      left = skip_written(parts, left, static_cast<std::size_t>(written));
    else if (errno != EINTR && errno != EAGAIN)
      return;
  }
}
