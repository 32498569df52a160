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

std::size_t parts_length(const iovec *parts, int count) {
  std::size_t length = 0;
  for (int i = 0; i < count; ++i) length += parts[i].iov_len;
  return length;
}

// Writes the parts until they are all written, the deadline passes or the output refuses them;
// returns how many bytes it wrote.
std::size_t write_within_deadline(iovec *parts, int count) {
  std::size_t written_in_all = 0;
  const write_deadline deadline;
  while (count > 0) {
    const long milliseconds_left = deadline.milliseconds_left();
    if (milliseconds_left <= 0) break;
    const readiness output = output_ready_within(milliseconds_left);
    if (output == readiness::never) break;
    if (output == readiness::interrupted) continue;
    const ssize_t written = writev(STDOUT_FILENO, parts, count);
    if (written >= 0) {
      written_in_all += static_cast<std::size_t>(written);
      count = skip_written(parts, count, static_cast<std::size_t>(written));
    } else if (errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  return written_in_all;
}

}  // namespace

void console::write_line(const char *line) {
  char line_feed = '\n';
  // writev only reads the parts it is given. A line cut short before is ended first.
  iovec all_parts[3] = {
      {&line_feed, 1}, {const_cast<char *>(line), std::strlen(line)}, {&line_feed, 1}};
  iovec *parts = line_cut_short_ ? all_parts : all_parts + 1;
  const int count = line_cut_short_ ? 3 : 2;
  const std::size_t whole = parts_length(parts, count);
  const std::size_t written = write_within_deadline(parts, count);
  // Nothing written leaves the output as it was; the fragment's line feed alone ends the fragment.
  const bool only_fragment_ended = line_cut_short_ && written == 1;
  if (written > 0) line_cut_short_ = written < whole && !only_fragment_ended;
}
