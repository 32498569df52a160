#pragma once

// Writes `line` and a line feed to standard output at once, unbuffered, so that a redirected log
// holds it as soon as it is said. Supervision never waits on its output for long: a line that the
// output has not taken within half a second is dropped, as is one that it refuses, whoever else
// writes to the same output meanwhile.
void write_line(const char *line);
