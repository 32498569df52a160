#pragma once

#include <cstdio>

// Every message is one line, flushed at once, so that a redirected log holds it as soon as it is
// said. A line that cannot be written is dropped: the state of standard output is never examined.
inline void write_line(const char *line) {
  (void)std::fputs(line, stdout);
  (void)std::fputc('\n', stdout);
  (void)std::fflush(stdout);
}
