// A companion that is an ELF program, built with a loader or a library path of the test's choosing:
// it notes each launch in ./launches, as the tests' script companions do.
#include <fcntl.h>
#include <unistd.h>

int main() {
  const int fd = open("launches", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const char line[] = "launched\n";
  const bool written = write(fd, line, sizeof line - 1) == static_cast<ssize_t>(sizeof line - 1);
  close(fd);
  return written ? 0 : 1;
}
