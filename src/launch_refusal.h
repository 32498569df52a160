#pragma once

// Whether ./tovrel may be started: a companion that any other user of the machine can replace, or
// whose path leads through a place where they can put their own, would run with our credentials.
// Returns the line that says why it is not started, or null when it may be. A missing companion may
// be started all the same, so that the shell says what is wrong.
const char *launch_refusal();
