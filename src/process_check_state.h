#pragma once

// Returns 0 when a process named `name` runs, and -1 when none does, when the name is not a plain
// process name, or when the check itself cannot run.
int process_check_state(const char *name);
