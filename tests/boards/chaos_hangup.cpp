// The fault campaign's look at the reader of a process's output (bench/chaos): whether descriptor
// FD of process PID leads to no reader any more, which poll reports as a hang-up or an error on the
// writing end of a pipe or a stream socket whose other end has gone. With --cut, a stream socket is
// first shut down in both directions, as when its reader drops it: where systemd's PID 1 keeps the
// journal's streams for it, a stopped journald leaves the watchdog's writes waiting, not failing.
//   chaos-hangup [--cut] PID FD
// Prints "gone" and exits 0 where the reader has gone, prints "there" and exits 1 where it has not;
// exits 2 when the descriptor cannot be had.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A descriptor of this process's, closed when it goes.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int number_of(const char *text) {
  char *end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || number < 0 || number > 0x3fffffff) return -1;
  return static_cast<int>(number);
}

}  // namespace

int main(int argc, char **argv) {
  const bool cut = argc == 4 && std::strcmp(argv[1], "--cut") == 0;
  if (argc != 3 + (cut ? 1 : 0)) {
    std::fprintf(stderr, "usage: chaos-hangup [--cut] PID FD\n");
    return 2;
  }
  const int pid = number_of(argv[argc - 2]);
  const int fd = number_of(argv[argc - 1]);
  if (pid <= 0 || fd < 0) return 2;
  const descriptor process{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
  if (process.get() < 0) return 2;
  // The same open file as the process's own, so that what it shows, and a cut, are the process's.
  const descriptor output{static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), fd, 0))};
  if (output.get() < 0) return 2;
  if (cut && shutdown(output.get(), SHUT_RDWR) != 0) {
    std::perror("chaos-hangup: shutdown");
    return 2;
  }
  pollfd watched{output.get(), POLLOUT, 0};
  const bool gone = poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
  std::puts(gone ? "gone" : "there");
  return gone ? 0 : 1;
}
