#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under the system's temporary directory, or TOVREL_TEST_SCRATCH_BASE where it
// is set, removed with all it holds.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whether no directory from the root to `path`, nor `path` itself, is writable by others: a
// directory where the daemon's rule lets it run what lies there.
bool others_cannot_write_on_the_way(const std::filesystem::path &path);

std::string read_file(const std::filesystem::path &file);
void write_file(const std::filesystem::path &file, const std::string &content);
void write_script(const std::filesystem::path &file, const std::string &body);
std::size_t count_of(const std::string &text, const std::string &part);

// Polls until `done` holds; false when `limit` passes first. The limit only guards against a hang.
bool eventually(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// How a named process is started from its directory: as NAME, as "./NAME" (as the daemon starts
// its companion), as "./NAME" followed by arguments, or as a shell script that its interpreter
// runs, which a `ps` showing command lines lists as "/bin/sh ./NAME".
enum class started { as_name, by_relative_path, with_arguments, as_script };

// Starts a process named `name` in `dir`, in a process group of its own, and returns once the
// kernel lists it under that name. Ending the object kills the group.
class named_process {
 public:
  named_process(const std::filesystem::path &dir, const std::string &name,
                started how = started::as_name);
  ~named_process();
  named_process(const named_process &) = delete;
  named_process &operator=(const named_process &) = delete;

 private:
  pid_t pid_;
};

// A directory that puts BusyBox's ps, grep and sh first on the search path.
class busybox_tools {
 public:
  busybox_tools();
  const std::filesystem::path &path() const { return dir_.path(); }
  std::string search_path() const;  // this directory, then the inherited search path

 private:
  scratch_dir dir_;
};
extern const char busybox_program[];

std::string process_name(pid_t pid);
std::vector<pid_t> all_processes();
// Whether the process PID works in DIR, told by the directory itself rather than by the text of
// its /proc link, which names another path across mount namespaces (as inside a chroot whose root
// is a mount of its own); false once the process is gone or its directory cannot be read.
bool works_in(pid_t pid, const std::filesystem::path &dir);
// The processes of a session in the process table, zombies included.
std::vector<pid_t> session_of(pid_t session);

// The fields of /proc/PID/stat that tell state, ancestry, session and terminal; all zero once the
// process is gone.
struct process_status {
  char state;
  pid_t parent;
  pid_t group;
  pid_t session;
  int terminal;
};
process_status status_of(pid_t pid);

}  // namespace test_support
