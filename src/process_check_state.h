#pragma once

#include "console_line.h"

// Returns 0 when a process named `name` runs, and -1 when none does, when the name is not a plain
// process name, or when the check itself cannot run. Says the check's command, and why a check
// could not run, on `output`.
int process_check_state(const char *name, console &output);
