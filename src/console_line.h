#pragma once

// Standard output, one line at a time, as the daemon's log. Each line is written at once,
// unbuffered, so that a redirected log holds it as soon as it is said. Supervision never waits on
// its output for long: a line that the output has not taken within half a second is dropped, as is
// one that it refuses, whoever else writes to the same output meanwhile. A line that the output
// took only in part (a full file system, a file-size limit, a write cut off at the deadline) is
// ended before the next line is written, so that every line after it reads whole.
class console {
 public:
  void write_line(const char *line);

 private:
  bool line_cut_short_ = false;
};
