#pragma once

#include "console_line.h"

// Whether ./tovrel may be started: not where anything that the launch runs with our credentials
// could be another user's. Judged are the working directory, ./tovrel through its links, the
// interpreters that it names and what they look up, and the directories and libraries that the
// loader variables name, which /bin/sh, tovrel and its interpreters all load from. Where it may
// not, says why on `output` and returns true. A missing companion may be started all the same, so
// that the shell says what is wrong.
bool launch_refused(console &output);
