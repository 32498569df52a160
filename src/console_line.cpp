#include "console_line.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// A reader that reads ten times a second never makes a line wait that long, while a stalled one (a
// full pipe nobody reads, a terminal stopped with XOFF) delays a cycle of two lines by a second at
// most. The output's shared open file description, which the companion and the invoker's terminal
// use too, keeps its flags: the wait is a poll before each write, never a non-blocking write.
constexpr long line_wait_milliseconds = 500;
constexpr long nanoseconds_per_millisecond = 1'000'000;
constexpr long milliseconds_per_second = 1'000;

long milliseconds_since(const timespec &start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * milliseconds_per_second +
         (now.tv_nsec - start.tv_nsec) / nanoseconds_per_millisecond;
}

// True once the output can take more, false when it has not within `milliseconds` or never will.
bool output_ready_within(long milliseconds) {
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  int ready = 0;
  do {
    ready = poll(&output, 1, static_cast<int>(milliseconds));
  } while (ready == -1 && errno == EINTR);
  return ready == 1 && (output.revents & POLLNVAL) == 0;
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
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (left > 0) {
    const long waited = milliseconds_since(start);
    if (waited >= line_wait_milliseconds || !output_ready_within(line_wait_milliseconds - waited))
      return;
    const ssize_t written = writev(STDOUT_FILENO, parts, left);
    if (written >= 0)
      left = skip_written(parts, left, static_cast<std::size_t>(written));
    else if (errno != EINTR && errno != EAGAIN)
      return;
  }
}
