#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "table.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::count_of;
using test_support::eventually;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::status_of;
using test_support::write_script;

const std::string cycle_absent = "ps -A | grep tovrel\nprocess not found\n";
const std::string cycle_present = "ps -A | grep tovrel\nprocess exist\n";

// As much of `text` as `expected` is long, so that a failed comparison shows both.
std::string beginning_of(const std::string &text, const std::string &expected) {
  return text.substr(0, expected.size());
}

std::string repeated(const std::string &text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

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
  const char *shell = nullptr;        // a shell to mount at /bin/sh: needs a namespace
  // Processes started as "./NAME" in a directory of their own before the watchdog starts.
  std::vector<std::string> running{};
  bool init_never_reaps = false;  // the namespace's first process leaves orphans unreaped
};

// Closes every descriptor from 3 up but the ones named.
void close_all_but(std::vector<int> kept) {
  kept.erase(std::remove(kept.begin(), kept.end(), -1), kept.end());
  std::sort(kept.begin(), kept.end());
  unsigned first = 3;
  for (const int fd : kept) {
    const auto kept_fd = static_cast<unsigned>(fd);
    if (kept_fd > first) close_range(first, kept_fd - 1, 0);
    first = std::max(first, kept_fd + 1);
  }
  close_range(first, ~0U, 0);
}

// Reads exactly one value of type T from `fd`; false at the end of the pipe.
template <class T>
bool read_value(int fd, T &value) {
  return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

template <class T>
void write_value(int fd, const T &value) {
  [[maybe_unused]] const auto written = write(fd, &value, sizeof value);
}

// Writes `text` to a file of /proc; false when it cannot.
bool write_proc_file(const char *file, const std::string &text) {
  const int fd = open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Moves this process into new PID and mount namespaces, whose first child will be the first
// process of the new process table. Root makes them directly; an ordinary user makes them inside a
// user namespace of its own, where the user and group are mapped to themselves, so that the
// watchdog and everything it starts run as the same user as without the namespaces.
// TOVREL_TEST_NO_NAMESPACES forbids them, so that the path for machines that refuse them is tested.
bool unshare_process_table() {
  if (std::getenv("TOVREL_TEST_NO_NAMESPACES") != nullptr) return false;
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) return true;
  const std::string user = std::to_string(getuid());
  const std::string group = std::to_string(getgid());
  return unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) == 0 &&
         write_proc_file("/proc/self/setgroups", "deny") &&
         write_proc_file("/proc/self/uid_map", user + " " + user + " 1") &&
         write_proc_file("/proc/self/gid_map", group + " " + group + " 1");
}

// Whether daemon tests get process tables of their own here; asked once, in a child.
bool process_tables_of_their_own() {
  static const bool possible = [] {
    const pid_t child = fork();
    if (child == 0) _exit(unshare_process_table() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }();
  return possible;
}

// Runs the watchdog in `dir` as an operator would, in a PID and mount namespace of its own with
// its own /proc, so that any `ps` it starts lists only what this test started, and ending the
// namespace's first process ends all of it. Where no namespace can be made, it runs in the
// machine's process table as the only daemon test at a time, and says so.
//
// It finds the daemon it leaves behind by its working directory, which no other process shares:
// the daemon is the process there whose parent works elsewhere (its program file does not tell:
// under user-mode emulation every process runs the emulator). Ending the object ends the namespace,
// or without one kills the daemon's whole process group, and waits until all of it has left the
// process table: `ps` lists a zombie under its name, so a companion that is dead but not yet reaped
// would still count as running for the next daemon. The test process is a child subreaper, so that
// orphans come to it to be reaped rather than to init.
class watchdog {
 public:
  watchdog(const fs::path &dir, const invocation &how) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    (void)std::fflush(nullptr);
    if (how.busybox_tools) busybox_.emplace();
    if (!start_in_namespace(dir, how)) {
      take_machine_wide_lock();
      start_running(how);
      run_invoker(dir, how);
    }
    daemon_ = find_daemon(fs::canonical(dir));
  }

  // Killing the namespace's first process ends every process in the namespace, so the daemon's
  // ids, which may soon name processes of others, are not signalled then; the kernel reaps what is
  // left (under user-mode emulation a moment after the first process), and the test waits for it.
  ~watchdog() {
    if (namespace_init_ > 0) {
      kill(namespace_init_, SIGKILL);
      waitpid(namespace_init_, nullptr, 0);
    } else {
      end_daemon_group();
    }
    if (daemon_ > 0 && !eventually([this] { return test_support::members_of_group(daemon_) == 0; }))
      ADD_FAILURE() << "processes of the daemon's group outlived it";
    if (lock_ >= 0) close(lock_);
  }

  watchdog(const watchdog &) = delete;
  watchdog &operator=(const watchdog &) = delete;

  int invoker_status() const { return invoker_status_; }
  pid_t pid() const { return daemon_; }
  bool in_own_namespace() const { return namespace_init_ > 0; }
  bool alive() const {
    const char state = status_of(daemon_).state;
    return daemon_ > 0 && state != 'Z' && state != '\0';
  }

 private:
  // True once the invocation has run in a namespace of its own. The namespace's first process is
  // a grandchild: a process cannot move itself into a new PID namespace, only its next child.
  bool start_in_namespace(const fs::path &dir, const invocation &how) {
    int init_pid[2];
    int report[2];
    if (pipe2(init_pid, O_CLOEXEC) != 0) return false;
    if (pipe2(report, O_CLOEXEC) != 0) {
      close(init_pid[0]);
      close(init_pid[1]);
      return false;
    }
    const pid_t outer = fork();
    if (outer == 0) {
      if (!unshare_process_table()) _exit(1);
      const pid_t init = fork();
      if (init == 0) run_namespace_init(dir, how, report[1]);
      write_value(init_pid[1], init);
      _exit(0);
    }
    close(init_pid[1]);
    close(report[1]);
    waitpid(outer, nullptr, 0);
    pid_t init = 0;
    bool ready = false;
    if (read_value(init_pid[0], init) && init > 0) {
      namespace_init_ = init;
      ready = read_value(report[0], ready) && ready && read_value(report[0], invoker_status_);
      if (!ready) {
        kill(init, SIGKILL);
        waitpid(init, nullptr, 0);
        namespace_init_ = 0;
      }
    }
    close(init_pid[0]);
    close(report[0]);
    return ready;
  }

  // The namespace's first process: its own /proc, the shell asked for at /bin/sh, the processes
  // that are to run already, then the invocation, whose status it reports. Then it reaps orphans,
  // as init does, until the test kills it and with it the whole namespace.
  [[noreturn]] void run_namespace_init(const fs::path &dir, const invocation &how, int report) {
    close_all_but({report, how.standard_output});
    const bool ready =
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
        (how.shell == nullptr || mount(how.shell, "/bin/sh", nullptr, MS_BIND, nullptr) == 0);
    write_value(report, ready);
    if (!ready) _exit(1);
    start_running(how);
    run_invoker(dir, how);
    write_value(report, invoker_status_);
    close(report);
    if (how.standard_output >= 0) close(how.standard_output);
    for (;;) {
      if (how.init_never_reaps || (wait(nullptr) == -1 && errno == ECHILD)) pause();
    }
  }

  // Without a namespace every daemon test watches the same name in one process table, so they
  // take turns, across test runs and users too: the lock file is opened for reading, which anyone
  // may, and created only where it is missing, since a sticky /tmp refuses to create anew a file
  // that another user owns.
  void take_machine_wide_lock() {
    std::cout << "no PID namespace can be made here: this daemon test runs alone, in the "
                 "machine's process table\n";
    const fs::path lock = fs::temp_directory_path() / "tovrel-watchdog-daemon-tests.lock";
    lock_ = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock_ < 0) lock_ = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ >= 0) flock(lock_, LOCK_EX);
  }

  void end_daemon_group() {
    if (terminal_session_ > 0) {
      kill(terminal_session_, SIGKILL);
      waitpid(terminal_session_, nullptr, 0);
    }
    if (daemon_ <= 0) return;
    kill(-daemon_, SIGKILL);
    kill(daemon_, SIGKILL);  // in case it never became a group leader
    eventually([this] {
      while (waitpid(-daemon_, nullptr, WNOHANG) > 0) {
      }
      return test_support::members_of_group(daemon_) == 0;
    });
  }

  void start_running(const invocation &how) {
    std::transform(how.running.begin(), how.running.end(), std::back_inserter(running_),
                   [this](const std::string &name) {
                     return std::make_unique<test_support::named_process>(
                         running_dir_.path(), name, test_support::started::by_relative_path);
                   });
  }

  void run_invoker(const fs::path &dir, const invocation &how) {
    if (how.controlling_terminal && !how.invoker_leads_session)
      invoke_from_terminal_session(dir, how);
    else
      invoke(dir, how);
  }

  void invoke(const fs::path &dir, const invocation &how) {
    const pid_t invoker = fork();
    if (invoker == 0) become_invoker(dir, how);
    waitpid(invoker, &invoker_status_, 0);
  }

  // As from an interactive shell: a session leader owns the terminal and outlives the invoker, so
  // the daemon can only lose the terminal by leaving the session itself.
  void invoke_from_terminal_session(const fs::path &dir, const invocation &how) {
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) return;
    terminal_session_ = fork();
    if (terminal_session_ == 0) {
      setsid();
      ioctl(open(how.controlling_terminal, O_RDWR), TIOCSCTTY, 0);
      invoke(dir, how);
      write_value(status_pipe[1], invoker_status_);
      for (;;) pause();
    }
    close(status_pipe[1]);
    read_value(status_pipe[0], invoker_status_);
    close(status_pipe[0]);
  }

  [[noreturn]] void become_invoker(const fs::path &dir, const invocation &how) const {
    const fs::path logs = how.log_dir.value_or(dir);
    if (chdir(dir.c_str()) != 0) _exit(120);
    const int output = how.standard_output >= 0
                           ? how.standard_output
                           : open((logs / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(open((logs / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    close_range(3, ~0U, 0);
    if (how.invoker_leads_session) {
      setsid();
      ioctl(open(how.controlling_terminal, O_RDWR | O_CLOEXEC), TIOCSCTTY, 0);
    }
    if (how.ignore_hangup) (void)signal(SIGHUP, SIG_IGN);
    if (how.short_period) {
      setenv("TOVREL_TEST_MS_PER_SECOND", "40", 1);
      setenv("TOVREL_TEST_SLEEP_LOG", (logs / "sleeps.log").c_str(), 1);
    }
    if (busybox_) setenv("PATH", busybox_->search_path().c_str(), 1);
    if (how.prepare) how.prepare();
    if (how.fail_fork) setenv("TOVREL_TEST_FAIL_FORK", "1", 1);
    const char *program = how.short_period ? WATCHDOG_SHORT_PERIOD : WATCHDOG;
    std::vector<char *> argv{const_cast<char *>(program)};
    std::transform(
        how.arguments.begin(), how.arguments.end(), std::back_inserter(argv),
        [](const std::string &argument) { return const_cast<char *>(argument.c_str()); });
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }

  static pid_t find_daemon(const fs::path &dir) {
    const std::vector<pid_t> processes = test_support::all_processes();
    const auto daemon = std::find_if(processes.begin(), processes.end(), [&](pid_t candidate) {
      return test_support::working_directory_of(candidate) == dir &&
             test_support::working_directory_of(status_of(candidate).parent) != dir;
    });
    return daemon == processes.end() ? 0 : *daemon;
  }

  std::optional<test_support::busybox_tools> busybox_{};
  scratch_dir running_dir_{};
  std::vector<std::unique_ptr<test_support::named_process>> running_{};
  int invoker_status_ = 0;
  pid_t namespace_init_ = 0;
  pid_t terminal_session_ = 0;
  pid_t daemon_ = 0;
  int lock_ = -1;
};

// A companion that notes each launch in ./launches.
const std::string counting_companion = "echo launched >> launches\n";

std::size_t launches(const scratch_dir &dir) { return count_of(read_file(dir / "launches"), "\n"); }

void expect_only_the_built_in_period(const scratch_dir &dir) {
  const std::string sleeps = read_file(dir / "sleeps.log");
  EXPECT_GT(count_of(sleeps, "\n"), 0U);
  EXPECT_EQ(sleeps, repeated("5\n", count_of(sleeps, "\n")));
}

// A new pseudo-terminal, whose far end an invoker's session can take as its controlling terminal.
class pseudo_terminal {
 public:
  pseudo_terminal() : near_end_(posix_openpt(O_RDWR | O_NOCTTY)) {
    if (near_end_ < 0 || grantpt(near_end_) != 0 || unlockpt(near_end_) != 0) return;
    far_end_ = ptsname(near_end_);
  }
  ~pseudo_terminal() {
    if (near_end_ >= 0) close(near_end_);
  }
  pseudo_terminal(const pseudo_terminal &) = delete;
  pseudo_terminal &operator=(const pseudo_terminal &) = delete;

  bool opened() const { return !far_end_.empty(); }
  const char *far_end() const { return far_end_.c_str(); }
  int near_end() const { return near_end_; }

 private:
  int near_end_;
  std::string far_end_;
};

TEST(Invocation, ReturnsAtOnceWithStatusOneAndDetaches) {
  const scratch_dir dir;
  write_script(dir / "tovrel", counting_companion);
  const pseudo_terminal terminal;
  ASSERT_TRUE(terminal.opened());
  const auto started = std::chrono::steady_clock::now();

  const watchdog daemon(dir.path(), {.arguments = {"--help", "-x"},
                                     .short_period = false,
                                     .controlling_terminal = terminal.far_end()});

  ASSERT_TRUE(WIFEXITED(daemon.invoker_status()));
  EXPECT_EQ(WEXITSTATUS(daemon.invoker_status()), 1);
  EXPECT_EQ(read_file(dir / "out.log"), "");
  EXPECT_EQ(read_file(dir / "err.log"), "");
  ASSERT_GT(daemon.pid(), 0) << "no daemon was left running";
  // The invoker ends right after its fork, so the daemon may not have left the session yet.
  EXPECT_TRUE(eventually([&] { return status_of(daemon.pid()).session == daemon.pid(); }))
      << "the daemon leads no session of its own";
  const auto status = status_of(daemon.pid());
  EXPECT_EQ(status.group, daemon.pid());
  EXPECT_EQ(status.terminal, 0) << "the daemon kept the invoker's terminal";

  // The first probe comes one whole period after start, never at once; arguments change nothing.
  ASSERT_TRUE(eventually([&] { return launches(dir) == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(beginning_of(read_file(dir / "out.log"), cycle_absent), cycle_absent);
}

// Whether the mask named by `field` ("SigIgn:", "SigBlk:") in a process's status holds a signal.
bool in_mask(const std::string &status, const std::string &field, int signal_number) {
  const auto at = status.find(field);
  const unsigned long mask = std::stoul(status.substr(at + field.size()), nullptr, 16);
  return (mask >> (signal_number - 1)) & 1U;
}

bool ignores(const std::string &status, int signal_number) {
  return in_mask(status, "SigIgn:", signal_number);
}

// An invoker that leads its session and owns the terminal, as after `exec tovrel-watchdog` in a
// login shell or from an init that gives it the console: as it ends, the kernel hangs up the
// terminal's foreground group, which holds the daemon until it leaves the session. The daemon must
// survive every time, and then have SIGHUP exactly as it was given, at its default or ignored.
class InvokerOwningTheTerminal : public testing::TestWithParam<bool> {};

TEST_P(InvokerOwningTheTerminal, DaemonSurvivesTheHangup) {
  const bool ignore_hangup = GetParam();
  constexpr int tries = 30;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    const scratch_dir dir;
    write_script(dir / "tovrel", counting_companion);
    const pseudo_terminal terminal;
    ASSERT_TRUE(terminal.opened());

    const watchdog daemon(dir.path(), {.controlling_terminal = terminal.far_end(),
                                       .invoker_leads_session = true,
                                       .ignore_hangup = ignore_hangup});

    ASSERT_EQ(WEXITSTATUS(daemon.invoker_status()), 1);
    ASSERT_TRUE(eventually([&] { return launches(dir) >= 1; }, std::chrono::seconds(15)))
        << "the daemon was lost at try " << attempt << " of " << tries;
    ASSERT_TRUE(daemon.alive());
    // An emulator handles every signal itself, so the masks it shows are its own.
    if (!RUNS_UNDER_EMULATION) {
      const std::string status = read_file("/proc/" + std::to_string(daemon.pid()) + "/status");
      EXPECT_EQ(ignores(status, SIGHUP), ignore_hangup);
      EXPECT_FALSE(in_mask(status, "SigBlk:", SIGHUP));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HangupDisposition, InvokerOwningTheTerminal, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param) {
                           return param.param ? "Ignored" : "Default";
                         });

TEST(Invocation, FailedForkEndsWithStatusZeroAndNoDaemon) {
  const scratch_dir dir;
  write_script(dir / "tovrel", counting_companion);

  const watchdog daemon(dir.path(), {.fail_fork = true});

  ASSERT_TRUE(WIFEXITED(daemon.invoker_status()));
  EXPECT_EQ(WEXITSTATUS(daemon.invoker_status()), 0);
  EXPECT_EQ(daemon.pid(), 0);
  EXPECT_EQ(read_file(dir / "out.log"), "");
  EXPECT_EQ(read_file(dir / "err.log"), "");
}

// Each launch of this companion, which keeps its files in `logs`, snapshots the log as it starts
// and as it ends, and stays in the foreground for a second in between, many periods of the
// shortened clock. `prelude` runs first.
std::string snapshotting_companion(const fs::path &logs, const std::string &prelude = "") {
  return prelude + "cd '" + logs.string() + "'\n" +
         R"(n=$(( $(cat launches 2>/dev/null | wc -l) + 1 ))
echo launched >> launches
cp out.log snapshot && mv snapshot at-start.$n
sleep 1
cp out.log snapshot && mv snapshot at-end.$n
)";
}

TEST(Supervision, LaunchesAMissingCompanionAndWaitsWhileItRuns) {
  const scratch_dir dir;
  write_script(dir / "tovrel", snapshotting_companion(dir.path()));

  const watchdog daemon(dir.path(), {});

  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "at-start.2"); }));
  EXPECT_EQ(read_file(dir / "at-start.1"), cycle_absent) << "the log lagged behind the launch";
  EXPECT_EQ(read_file(dir / "at-end.1"), cycle_absent) << "the daemon spoke while it waited";
  EXPECT_EQ(read_file(dir / "at-start.2"), repeated(cycle_absent, 2))
      << "the companion was not started again one cycle after it ended";
  expect_only_the_built_in_period(dir);
}

TEST(Supervision, LeavesARunningCompanionAlone) {
  const scratch_dir dir;
  write_script(dir / "tovrel", counting_companion);

  const watchdog daemon(dir.path(), {.running = {"tovrel"}});

  ASSERT_TRUE(eventually([&] { return count_of(read_file(dir / "out.log"), "exist") >= 3; }));
  EXPECT_EQ(beginning_of(read_file(dir / "out.log"), repeated(cycle_present, 3)),
            repeated(cycle_present, 3));
  EXPECT_FALSE(fs::exists(dir / "launches"));
  expect_only_the_built_in_period(dir);
}

TEST(Supervision, KeepsTryingWhenTheDirectoryHoldsNoCompanion) {
  const scratch_dir dir;

  const watchdog daemon(dir.path(), {});

  ASSERT_TRUE(eventually([&] { return count_of(read_file(dir / "err.log"), "./tovrel") >= 3; }));
  EXPECT_EQ(beginning_of(read_file(dir / "out.log"), repeated(cycle_absent, 3)),
            repeated(cycle_absent, 3));
  EXPECT_TRUE(daemon.alive());
}

TEST(Isolation, ACompanionRunningElsewhereOnTheMachineIsNotSeen) {
  const scratch_dir dir;
  const scratch_dir elsewhere;
  write_script(dir / "tovrel", counting_companion);
  // Skipped before anything starts, since without a namespace the outside process would be in
  // the process table that other daemon tests share.
  if (!process_tables_of_their_own()) GTEST_SKIP() << "no PID namespace can be made here";
  const test_support::named_process outside(elsewhere.path(), "tovrel");

  const watchdog daemon(dir.path(), {});
  ASSERT_TRUE(daemon.in_own_namespace());

  ASSERT_TRUE(eventually([&] { return launches(dir) >= 2; }));
  EXPECT_EQ(beginning_of(read_file(dir / "out.log"), repeated(cycle_absent, 2)),
            repeated(cycle_absent, 2));
}

// The userlands that devices run. Each companion notes which shell and which `ps` it was given, so
// that a row cannot pass on this machine's own tools by mistake.
struct userland_case {
  const char *label;
  bool busybox_tools;
  const char *shell;          // mounted at /bin/sh, where this machine's own is not the one
  std::string lister_header;  // in the first line that the `ps` of this userland prints
  std::string shell_banner;   // in what `sh --help` of this userland prints
};

void PrintTo(const userland_case &c, std::ostream *os) { *os << c.label; }

class Userland : public testing::TestWithParam<userland_case> {
 protected:
  static invocation on_userland(const userland_case &c, std::vector<std::string> running = {}) {
    return {.busybox_tools = c.busybox_tools, .shell = c.shell, .running = std::move(running)};
  }
  static void write_noting_companion(const scratch_dir &dir) {
    write_script(dir / "tovrel",
                 "ps -A | head -n 1 > lister\n/bin/sh --help > shell 2>&1\n" + counting_companion);
  }
  static void expect_userland(const userland_case &c, const scratch_dir &dir) {
    EXPECT_NE(read_file(dir / "lister").find(c.lister_header), std::string::npos)
        << read_file(dir / "lister");
    EXPECT_NE(read_file(dir / "shell").find(c.shell_banner), std::string::npos)
        << read_file(dir / "shell");
  }
};

TEST_P(Userland, LaunchesAnAbsentCompanionAtEveryCheck) {
  const userland_case &c = GetParam();
  const scratch_dir dir;
  write_noting_companion(dir);

  if (c.shell && !process_tables_of_their_own())
    GTEST_SKIP() << "no mount namespace to put " << c.shell << " at /bin/sh";

  const watchdog daemon(dir.path(), on_userland(c));

  ASSERT_TRUE(eventually([&] { return launches(dir) >= 3; }));
  EXPECT_EQ(beginning_of(read_file(dir / "out.log"), repeated(cycle_absent, 3)),
            repeated(cycle_absent, 3));
  expect_userland(c, dir);
}

TEST_P(Userland, LeavesARunningCompanionAlone) {
  const userland_case &c = GetParam();
  const scratch_dir dir;
  write_noting_companion(dir);

  if (c.shell && !process_tables_of_their_own())
    GTEST_SKIP() << "no mount namespace to put " << c.shell << " at /bin/sh";

  const watchdog daemon(dir.path(), on_userland(c, {"tovrel"}));

  ASSERT_TRUE(eventually([&] { return count_of(read_file(dir / "out.log"), "exist") >= 3; }));
  EXPECT_EQ(beginning_of(read_file(dir / "out.log"), repeated(cycle_present, 3)),
            repeated(cycle_present, 3));
  EXPECT_FALSE(fs::exists(dir / "launches"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Userland,
    testing::Values(userland_case{"ProcpsAndDash", false, nullptr, "PID TTY", "Illegal option"},
                    userland_case{"ProcpsAndBash", false, "/bin/bash", "PID TTY", "GNU bash"},
                    userland_case{"BusyBoxTools", true, nullptr, "PID   USER     COMMAND",
                                  "Illegal option"},
                    userland_case{"BusyBoxToolsAndShell", true, test_support::busybox_program,
                                  "PID   USER     COMMAND", "BusyBox v"}),
    test_support::by_label{});

// Appends to `received` whatever the non-blocking `fd` holds now.
void take_available(int fd, std::string &received) {
  char chunk[8192];
  for (ssize_t n = 0; (n = read(fd, chunk, sizeof chunk)) > 0;)
    received.append(chunk, static_cast<std::size_t>(n));
}

TEST(Supervision, OutlivesItsLogReader) {
  const scratch_dir dir;
  write_script(dir / "tovrel", "grep SigIgn /proc/$$/status > snapshot && mv snapshot signals\n" +
                                   counting_companion);
  int log_pipe[2];
  ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);
  fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);

  const watchdog daemon(dir.path(), {.standard_output = log_pipe[1], .ignore_hangup = true});
  close(log_pipe[1]);

  std::string received;
  ASSERT_TRUE(eventually([&] {
    take_available(log_pipe[0], received);
    return received.size() >= cycle_absent.size();
  }));
  EXPECT_EQ(beginning_of(received, cycle_absent), cycle_absent);
  close(log_pipe[0]);
  const std::size_t launched_before = launches(dir);

  EXPECT_TRUE(eventually([&] { return launches(dir) >= launched_before + 3; }))
      << "supervision stopped when the log reader went away";
  EXPECT_TRUE(daemon.alive());
  const std::string signals = read_file(dir / "signals");
  EXPECT_FALSE(ignores(signals, SIGPIPE)) << "the companion was started with SIGPIPE ignored";
  // An emulator catches every signal itself, so an ignored one is not passed on to the host
  // programs it starts; on the device it is.
  if (!RUNS_UNDER_EMULATION) {
    EXPECT_TRUE(ignores(signals, SIGHUP)) << "an inherited disposition was not passed on";
  }
}

// Fills a pipe with dots through its write end, whose description is left blocking, as it was.
void fill_pipe(int write_end) {
  const int flags = fcntl(write_end, F_GETFL);
  fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, '.');
  while (write(write_end, block.data(), block.size()) > 0) {
  }
  while (write(write_end, ".", 1) > 0) {
  }
  fcntl(write_end, F_SETFL, flags);
}

bool is_non_blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(Output, AFullPipeThatNobodyReadsNeverHoldsUpSupervision) {
  const scratch_dir dir;
  write_script(dir / "tovrel", counting_companion);
  int log_pipe[2];
  ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);
  fill_pipe(log_pipe[1]);

  const watchdog daemon(dir.path(), {.standard_output = log_pipe[1]});

  EXPECT_TRUE(eventually([&] { return launches(dir) >= 3; }))
      << "supervision waited for a reader that never reads";
  EXPECT_FALSE(is_non_blocking(log_pipe[1])) << "the shared pipe was left non-blocking";
  // Once somebody reads again, the lines of later checks get through.
  fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);
  std::string received;
  EXPECT_TRUE(eventually([&] {
    take_available(log_pipe[0], received);
    return count_of(received, cycle_absent) >= 2;
  }));
  close(log_pipe[0]);
  close(log_pipe[1]);
}

TEST(Output, ATerminalStoppedWithXoffNeverHoldsUpSupervision) {
  const scratch_dir dir;
  write_script(dir / "tovrel", counting_companion);
  const pseudo_terminal terminal;
  ASSERT_TRUE(terminal.opened());
  const int terminal_output = open(terminal.far_end(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal_output, 0);
  constexpr char stop_output = 0x13;   // XOFF, as Ctrl-S types it
  constexpr char start_output = 0x11;  // XON, as Ctrl-Q types it
  ASSERT_EQ(write(terminal.near_end(), &stop_output, 1), 1);

  const watchdog daemon(dir.path(), {.standard_output = terminal_output});

  EXPECT_TRUE(eventually([&] { return launches(dir) >= 3; }))
      << "supervision waited for a stopped terminal";
  EXPECT_FALSE(is_non_blocking(terminal_output)) << "the shared terminal was left non-blocking";
  ASSERT_EQ(write(terminal.near_end(), &start_output, 1), 1);
  fcntl(terminal.near_end(), F_SETFL, O_NONBLOCK);
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    take_available(terminal.near_end(), shown);
    return count_of(shown, "process not found") >= 2;
  })) << "no line reached the terminal once it was started again";
  close(terminal_output);
}

// The daemon's lines in what it wrote among the dots that filled the pipe.
std::string lines_among_dots(const std::string &received) {
  std::string lines;
  std::istringstream in(received);
  for (std::string line; std::getline(in, line);) {
    line.erase(std::remove(line.begin(), line.end(), '.'), line.end());
    if (!line.empty()) lines += line + "\n";
  }
  return lines;
}

TEST(Output, AReaderThatReadsTenTimesASecondLosesNoLine) {
  const scratch_dir dir;
  // Each launch fills the shared one-page pipe again, so every line of the daemon has to wait for
  // the reader.
  write_script(dir / "tovrel", "printf '%4095s\\n' '' | tr ' ' .\n" + counting_companion);
  int log_pipe[2];
  ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(log_pipe[1], F_SETPIPE_SZ, 4096), 0);
  fill_pipe(log_pipe[1]);
  fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);

  const watchdog daemon(dir.path(), {.standard_output = log_pipe[1]});

  std::string received;
  auto last_read = std::chrono::steady_clock::now();
  const auto read_now_and_then = [&] {
    if (std::chrono::steady_clock::now() - last_read < std::chrono::milliseconds(100)) return;
    take_available(log_pipe[0], received);
    last_read = std::chrono::steady_clock::now();
  };
  ASSERT_TRUE(eventually([&] {
    read_now_and_then();
    return launches(dir) >= 5;
  }));
  EXPECT_TRUE(eventually([&] {
    read_now_and_then();
    return count_of(received, "process not found") >= 4;
  }));
  EXPECT_EQ(beginning_of(lines_among_dots(received), repeated(cycle_absent, 4)),
            repeated(cycle_absent, 4));
  close(log_pipe[0]);
  close(log_pipe[1]);
}

TEST(Invocation, ClosedStandardDescriptorsAreOpenedOnTheNullDevice) {
  const scratch_dir dir;
  write_script(dir / "tovrel",
               "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\necho \"$fds\" > fds\n" +
                   counting_companion);

  // Under user-mode emulation the kernel hands the emulator its program on the lowest free
  // descriptor, which would take a closed standard input before the daemon starts; there, standard
  // input stays /dev/null and only output and error are closed.
  const watchdog daemon(dir.path(), {.prepare = [] {
                          if (!RUNS_UNDER_EMULATION) close(STDIN_FILENO);
                          close(STDOUT_FILENO);
                          close(STDERR_FILENO);
                        }});

  ASSERT_TRUE(eventually([&] { return launches(dir) >= 1; }));
  EXPECT_EQ(read_file(dir / "fds"), "/dev/null\n/dev/null\n/dev/null\n")
      << "the companion was started with a standard descriptor closed";
  EXPECT_TRUE(daemon.alive());
}

// In a container whose first process never reaps, a companion that goes to the background is
// orphaned there; once it dies, `ps` lists its zombie under its name for good, unless the
// watchdog reaps it itself.
TEST(Supervision, ABackgroundCompanionThatDiesIsStartedAgainWhereNothingElseReapsIt) {
  const scratch_dir dir;
  write_script(dir / "tovrel", counting_companion + "(sleep 0.3; :) &\n");
  if (!process_tables_of_their_own()) GTEST_SKIP() << "no PID namespace can be made here";
  // The AArch64 boards show this on a real kernel.
  if (RUNS_UNDER_EMULATION)
    GTEST_SKIP() << "user-mode emulation refuses to make the daemon a reaper of its descendants";

  const watchdog daemon(dir.path(), {.init_never_reaps = true});
  ASSERT_TRUE(daemon.in_own_namespace());

  EXPECT_TRUE(eventually([&] { return launches(dir) >= 3; }))
      << "a dead companion was taken for a running one";
  EXPECT_TRUE(daemon.alive());
}

// Faults around the daemon. In every row it keeps running, keeps sleeping its five seconds between
// checks and keeps trying; where a launch can succeed the companion comes back, and where it cannot
// the shell's own error reaches standard error. The daemon runs in work/ of the scratch directory,
// its logs stay beside it.
struct fault_case {
  const char *label;
  std::function<void(const fs::path &scratch, invocation &how)> arrange;
  bool companion_comes_back;
  std::string in_standard_error;
  std::string in_standard_output;
  std::function<void(const fs::path &scratch)> after_start{};
  std::function<void(const fs::path &scratch)> verify{};
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.label; }

std::size_t sleeps_taken(const fs::path &logs) {
  return count_of(read_file(logs / "sleeps.log"), "\n");
}

// A directory for PATH that holds only the named tools of this machine.
std::string path_with(const fs::path &scratch, const std::vector<std::string> &tools) {
  const fs::path bin = scratch / "bin";
  fs::create_directories(bin);
  for (const auto &tool : tools) {
    const std::array<fs::path, 2> places{"/usr/bin", "/bin"};
    const auto *const place = std::find_if(
        places.begin(), places.end(), [&](const fs::path &dir) { return fs::exists(dir / tool); });
    if (place != places.end()) fs::create_symlink(*place / tool, bin / tool);
  }
  return bin.string();
}

void set_path(invocation &how, const std::string &path) {
  how.prepare = [path] { setenv("PATH", path.c_str(), 1); };
}

// A `ps` that prints a thousand lines that grep lets through, none naming the companion exactly
// and every tenth longer than the probe's buffer.
std::string storm_listing() {
  std::string listing = "    PID TTY          TIME CMD\n";
  for (int i = 0; i < 1000; ++i) {
    listing += "   " + std::to_string(1000 + i) + " ?        00:00:00 ";
    listing += "tovrel-" + (i % 10 == 0 ? std::string(1500, 'x') : "worker" + std::to_string(i));
    listing += "\n";
  }
  return listing;
}

class Fault : public testing::TestWithParam<fault_case> {};

TEST_P(Fault, DaemonKeepsSupervising) {
  const fault_case &c = GetParam();
  const scratch_dir scratch;
  const fs::path work = scratch / "work";
  fs::create_directories(work);
  write_script(work / "tovrel", "echo launched >> '" + (scratch / "launches").string() + "'\n");
  invocation how{.log_dir = scratch.path()};
  c.arrange(scratch.path(), how);

  const watchdog daemon(work, how);
  ASSERT_GT(daemon.pid(), 0);
  if (c.after_start) c.after_start(scratch.path());
  const std::size_t sleeps_at_start = sleeps_taken(scratch.path());

  ASSERT_TRUE(eventually([&] { return sleeps_taken(scratch.path()) >= sleeps_at_start + 4; }))
      << "the daemon stopped cycling";
  EXPECT_TRUE(daemon.alive());
  expect_only_the_built_in_period(scratch);
  if (c.companion_comes_back) {
    EXPECT_TRUE(eventually([&] { return launches(scratch) >= 2; }));
  }
  const std::string errors = read_file(scratch / "err.log");
  EXPECT_NE(errors.find(c.in_standard_error), std::string::npos) << errors;
  const std::string output = read_file(scratch / "out.log");
  EXPECT_NE(output.find(c.in_standard_output), std::string::npos) << output;
  if (c.verify) c.verify(scratch.path());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fault,
    testing::Values(
        fault_case{
            "PsMissing",
            [](const fs::path &s, invocation &how) { set_path(how, path_with(s, {"grep"})); }, true,
            "ps: not found", "process not found"},
        fault_case{"GrepMissing",
                   [](const fs::path &s, invocation &how) { set_path(how, path_with(s, {"ps"})); },
                   true, "grep: not found", "process not found"},
        fault_case{"PathEmpty", [](const fs::path &, invocation &how) { set_path(how, ""); }, true,
                   "ps: not found", "process not found"},
        fault_case{"CompanionMissing",
                   [](const fs::path &s, invocation &) { fs::remove(s / "work" / "tovrel"); },
                   false, "./tovrel: not found", "process not found"},
        fault_case{"CompanionNotExecutable",
                   [](const fs::path &s, invocation &) {
                     fs::permissions(s / "work" / "tovrel", fs::perms::owner_read);
                   },
                   false, "./tovrel: Permission denied", "process not found"},
        fault_case{"CompanionIsADirectory",
                   [](const fs::path &s, invocation &) {
                     fs::remove(s / "work" / "tovrel");
                     fs::create_directory(s / "work" / "tovrel");
                   },
                   false, "./tovrel: Permission denied", "process not found"},
        fault_case{
            "StandardOutputClosed",
            [](const fs::path &, invocation &how) { how.prepare = [] { close(STDOUT_FILENO); }; },
            true, "", ""},
        fault_case{"StandardOutputFull",
                   [](const fs::path &, invocation &how) {
                     how.prepare = [] { dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO); };
                   },
                   true, "", ""},
        fault_case{"StandardOutputReaderGone",
                   [](const fs::path &, invocation &how) {
                     how.prepare = [] {
                       int ends[2];
                       if (pipe(ends) != 0) _exit(121);
                       dup2(ends[1], STDOUT_FILENO);
                       close(ends[0]);
                       close(ends[1]);
                     };
                   },
                   true, "", ""},
        fault_case{"NoFreeDescriptor",
                   [](const fs::path &, invocation &how) {
                     // Room for the one descriptor at a time that loading a program takes, none
                     // for the two ends of a pipe; the companion's shell cannot start either,
                     // since it moves the script it reads to a descriptor above the limit.
                     how.prepare = [] {
                       rlimit limit{};
                       getrlimit(RLIMIT_NOFILE, &limit);
                       limit.rlim_cur = 4;
                       setrlimit(RLIMIT_NOFILE, &limit);
                     };
                   },
                   false, "/bin/sh: ", "ps -A | grep tovrel\nfile is null\nprocess not found\n"},
        fault_case{"WorkingDirectoryDeleted", [](const fs::path &, invocation &) {}, false,
                   "./tovrel: not found", "process not found",
                   [](const fs::path &s) { fs::remove_all(s / "work"); }},
        fault_case{"CompanionIgnoringTermInTheForeground",
                   [](const fs::path &s, invocation &) {
                     write_script(s / "work" / "tovrel",
                                  snapshotting_companion(s, "trap '' TERM\nkill -TERM $$\n"));
                   },
                   true, "", "process not found", nullptr,
                   [](const fs::path &s) {
                     EXPECT_EQ(read_file(s / "at-end.1"), read_file(s / "at-start.1"))
                         << "the daemon spoke while the companion ran";
                   }},
        fault_case{"StormOfLinesFromPs",
                   [](const fs::path &s, invocation &how) {
                     test_support::write_file(s / "listing", storm_listing());
                     fs::create_directories(s / "fake");
                     write_script(s / "fake" / "ps",
                                  "exec cat '" + (s / "listing").string() + "'\n");
                     set_path(how, (s / "fake").string() + ":" + std::getenv("PATH"));
                   },
                   true, "", "ps -A | grep tovrel\nprocess not found\n"}),
    test_support::by_label{});

}  // namespace
