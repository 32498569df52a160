#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

// Runs the daemon as an operator would, for the daemon's tests, and what those tests share.
namespace daemon_test {

namespace fs = std::filesystem;
using test_support::count_of;
using test_support::eventually;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::status_of;
using test_support::write_script;

// The search path that every daemon of the tests is given, unless its test gives another: the
// machine's own directories, which the daemon's rule trusts, whatever the test runner's own holds.
inline const std::string standard_search_path =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Where the daemon sees a scratch directory given as `log_dir` with `scratch_at_mnt`: through
// directories that others cannot write to, at /mnt/scratch in the test's namespace; on the slow
// path where it lies, which serves where others_cannot_write_on_the_way says so.
fs::path daemon_view(const fs::path &scratch);
bool daemon_view_trusted(const fs::path &scratch);

inline const std::string cycle_absent = "ps -A | grep tovrel\nprocess not found\n";
inline const std::string cycle_present = "ps -A | grep tovrel\nprocess exist\n";

// As much of `text` as `expected` is long, so that a failed comparison shows both.
std::string beginning_of(const std::string &text, const std::string &expected);
std::string repeated(const std::string &text, std::size_t times);

// A companion that notes each launch in ./launches.
inline const std::string counting_companion = "echo launched >> launches\n";
std::size_t launches(const fs::path &dir);
inline std::size_t launches(const scratch_dir &dir) { return launches(dir.path()); }
void expect_only_the_built_in_period(const scratch_dir &dir);

// Each launch of this companion, which keeps its files in `logs`, snapshots the log as it starts
// and as it ends, and stays in the foreground for a second in between, many periods of the
// shortened clock. `prelude` runs first.
std::string snapshotting_companion(const fs::path &logs, const std::string &prelude = "");

// Appends to `received` whatever the non-blocking `fd` holds now.
void take_available(int fd, std::string &received);

// Whether the mask named by `field` ("SigIgn:", "SigBlk:") in a process's status holds a signal.
bool in_mask(const std::string &status, const std::string &field, int signal_number);
bool ignores(const std::string &status, int signal_number);
// Adds the signals to the calling process's signal mask, as an invoker may have them blocked.
void block_signals(std::initializer_list<int> signal_numbers);

// A new pseudo-terminal, whose far end an invoker's session can take as its controlling terminal.
class pseudo_terminal {
 public:
  pseudo_terminal();
  ~pseudo_terminal();
  pseudo_terminal(const pseudo_terminal &) = delete;
  pseudo_terminal &operator=(const pseudo_terminal &) = delete;

  bool opened() const { return !far_end_.empty(); }
  const char *far_end() const { return far_end_.c_str(); }
  int near_end() const { return near_end_; }

 private:
  int near_end_;
  std::string far_end_;
};
// Whether daemon tests get process tables of their own here; asked once, in a child.
bool process_tables_of_their_own();
struct invocation {
  std::vector<std::string> arguments{};
  bool short_period = true;  // run the twin whose every second of sleep lasts 40 ms
  bool fail_fork = false;
  int standard_output = -1;  // a descriptor to write to instead of out.log in the directory
  const char *controlling_terminal = nullptr;  // a terminal for the invoker's session to own
  bool invoker_leads_session = false;  // the invoker leads that session, as after `exec` in a shell
  bool ignore_hangup = false;
  std::optional<fs::path> log_dir{};  // where out.log, err.log and sleeps.log go, if not in `dir`
  std::function<void()> prepare{};    // runs in the invoker just before it starts the watchdog
  bool busybox_tools = false;         // BusyBox's ps and grep first on the search path
  bool scratch_at_mnt = false;        // the log directory seen as daemon_view() says
  std::optional<fs::path>
      enter_at{};               // the working directory by another name, as the daemon sees it
  const char *shell = nullptr;  // a shell to mount at /bin/sh: needs a namespace
  // A relative name, such as "./w", by which the daemon is started, through a link made there: a
  // short name leaves it more of the kernel's room for its environment than the check's shell has.
  const char *started_as = nullptr;
  // `prepare` mounts: run it only in a mount namespace of the test's, never the machine's.
  bool needs_namespace = false;
  // Processes started as "./NAME" in a directory of their own before the watchdog starts.
  std::vector<std::string> running{};
  bool init_never_reaps = false;  // the namespace's first process leaves orphans unreaped
};
// Runs the watchdog in `dir` as an operator would, in a PID and mount namespace of its own with
// its own /proc, so that any `ps` it starts lists only what this test started, and ending the
// namespace's first process ends all of it. Where no namespace can be made, it runs in the
// machine's process table as the only daemon test at a time, and says so.
//
// It finds the daemon it leaves behind by its working directory, which no other process shares:
// the daemon is the process there whose parent works elsewhere (its program file does not tell:
// under user-mode emulation every process runs the emulator). Ending the object ends the namespace,
// or without one kills the daemon's whole session, and waits until all of it has left the process
// table: `ps` lists a zombie under its name, so a companion that is dead but not yet reaped
// would still count as running for the next daemon. The test process is a child subreaper, so that
// orphans come to it to be reaped rather than to init.
class watchdog {
 public:
  watchdog(const fs::path &dir, const invocation &how);
  ~watchdog();
  watchdog(const watchdog &) = delete;
  watchdog &operator=(const watchdog &) = delete;
  int invoker_status() const { return invoker_status_; }
  pid_t pid() const { return daemon_; }
  bool in_own_namespace() const { return namespace_init_ > 0; }
  bool alive() const;

 private:
  bool start_in_namespace(const fs::path &dir, const invocation &how);
  [[noreturn]] void run_namespace_init(const fs::path &dir, const invocation &how, int report);
  void take_machine_wide_lock();
  void end_daemon_session();
  void start_running(const invocation &how);
  static bool make_views(const fs::path &dir, const invocation &how);
  void run_invoker(const fs::path &dir, const invocation &how);
  void invoke(const fs::path &dir, const invocation &how);
  void invoke_from_terminal_session(const fs::path &dir, const invocation &how);
  [[noreturn]] void become_invoker(const fs::path &dir, const invocation &how) const;
  static pid_t find_daemon(const fs::path &dir);

  bool invoked_in_namespace_ = false;
  scratch_dir running_dir_{};
  std::vector<std::unique_ptr<test_support::named_process>> running_{};
  int invoker_status_ = 0;
  pid_t namespace_init_ = 0;
  pid_t terminal_session_ = 0;
  pid_t daemon_ = 0;
  int lock_ = -1;
};

}  // namespace daemon_test
