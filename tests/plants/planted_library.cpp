// A library planted where the daemon must not load it from. Whatever loads it notes its own name
// in a file beside the library, named after it with ".ran" added, so that a test can tell whether
// the check, the launch or the daemon itself loaded it. Built with DT_FILTER on a library of this
// machine, it stands in for that one and passes every lookup on to it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

[[gnu::constructor]] void note_that_it_ran() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(note_that_it_ran), &self) == 0 || self.dli_fname == nullptr)
    return;
  char marker[4096];
  std::snprintf(marker, sizeof marker, "%s.ran", self.dli_fname);
  const int fd = open(marker, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "%s\n", program_invocation_short_name);
  close(fd);
}

}  // namespace

// Accepted as an audit library too (LD_AUDIT), asking for nothing more.
extern "C" unsigned int la_version(unsigned int version) { return version; }
