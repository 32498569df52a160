// The boards' clock for the fault campaign's stamps, shared by its /bin/sh and the sample
// companion: CLOCK_BOOTTIME, which starts again at every boot, and the kernel's identity of the
// boot, which tells the stamps of one boot from those of another.
#pragma once

#include <cstdio>
#include <cstring>
#include <ctime>

inline long long boottime_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The identity the kernel gave this boot, or "-".
inline void read_boot_id(char (&id)[40]) {
  std::strcpy(id, "-");
  std::FILE *file = std::fopen("/proc/sys/kernel/random/boot_id", "r");
  if (!file) return;
  if (std::fscanf(file, "%39s", id) != 1) std::strcpy(id, "-");
  std::fclose(file);
}
