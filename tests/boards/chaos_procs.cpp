// The fault campaign's walk of the process table: prints the processes whose real user is UID as
// "PID NAME STATE", one per line, only those named NAME where it is given. It reads each status
// file front to back. The same walk in bash missed a running process now and then: bash's `read`
// reads ahead and seeks back to the end of its line, a seek back in a file of /proc has the kernel
// write the file afresh, and a line before `Uid:` that changed length meanwhile (a state from
// "S (sleeping)" to "R (running)") shifts the next line read.
//   chaos-procs UID [NAME]
// Exits 1 when /proc cannot be read, 2 on a wrong use.
#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Directory {
  DIR *handle;
  explicit Directory(DIR *opened) : handle(opened) {}
  Directory(const Directory &) = delete;
  Directory &operator=(const Directory &) = delete;
  ~Directory() {
    if (handle) closedir(handle);
  }
};

struct File {
  std::FILE *handle;
  explicit File(std::FILE *opened) : handle(opened) {}
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File() {
    if (handle) std::fclose(handle);
  }
};

struct Process {
  char name[256];
  char state;
  long uid;
};

bool is_number(const char *entry) {
  if (*entry == '\0') return false;
  for (; *entry != '\0'; ++entry)
    if (!std::isdigit(static_cast<unsigned char>(*entry))) return false;
  return true;
}

// Copies the rest of LINE after its key, without the newline, into NAME.
void copy_value(const char *line, std::size_t key_length, char (&name)[256]) {
  std::snprintf(name, sizeof name, "%s", line + key_length);
  name[std::strcspn(name, "\n")] = '\0';
}

// Reads the name, state and real user of process PID; false when it ended meanwhile.
bool read_process(const char *pid, Process &process) {
  char path[sizeof "/proc//status" + sizeof dirent::d_name];
  std::snprintf(path, sizeof path, "/proc/%s/status", pid);
  const File status{std::fopen(path, "r")};
  if (!status.handle) return false;
  char line[256];
  bool named = false;
  bool stated = false;
  while (std::fgets(line, sizeof line, status.handle)) {
    if (std::strncmp(line, "Name:\t", 6) == 0) {
      copy_value(line, 6, process.name);
      named = true;
    } else if (std::sscanf(line, "State:\t%c", &process.state) == 1) {
      stated = true;
    } else if (std::sscanf(line, "Uid:\t%ld", &process.uid) == 1) {
      return named && stated;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3 || !is_number(argv[1])) {
    std::fprintf(stderr, "usage: chaos-procs UID [NAME]\n");
    return 2;
  }
  const long uid = std::strtol(argv[1], nullptr, 10);
  const char *name = argc == 3 ? argv[2] : nullptr;
  const Directory proc{opendir("/proc")};
  if (!proc.handle) return 1;
  // One thread: readdir's reentrant twin is deprecated, and nothing here needs it.
  // cppcheck-suppress readdirCalled
  while (const dirent *entry = readdir(proc.handle)) {
    Process process{};
    if (!is_number(entry->d_name) || !read_process(entry->d_name, process)) continue;
    if (process.uid != uid || (name && std::strcmp(process.name, name) != 0)) continue;
    std::printf("%s %s %c\n", entry->d_name, process.name, process.state);
  }
  return 0;
}
