#pragma once

// The companion is started by this path, relative to the working directory that the watchdog
// keeps from its start, so that it runs under its own name.
constexpr char launch_command[] = "./tovrel";

// Runs "/bin/sh -c ./tovrel" and waits until that shell has ended.
void launch_companion();
