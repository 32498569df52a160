#include "watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

namespace daemon_test {

std::string beginning_of(const std::string &text, const std::string &expected) {
  return text.substr(0, expected.size());
}

std::string repeated(const std::string &text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

std::size_t launches(const fs::path &dir) { return count_of(read_file(dir / "launches"), "\n"); }

void expect_only_the_built_in_period(const scratch_dir &dir) {
  const std::string sleeps = read_file(dir / "sleeps.log");
  EXPECT_GT(count_of(sleeps, "\n"), 0U);
  EXPECT_EQ(sleeps, repeated("5\n", count_of(sleeps, "\n")));
}

std::string snapshotting_companion(const fs::path &logs, const std::string &prelude) {
  return prelude + "cd '" + logs.string() + "'\n" +
         R"(n=$(( $(cat launches 2>/dev/null | wc -l) + 1 ))
echo launched >> launches
cp out.log snapshot && mv snapshot at-start.$n
sleep 1
cp out.log snapshot && mv snapshot at-end.$n
)";
}

void take_available(int fd, std::string &received) {
  char chunk[8192];
  for (ssize_t n = 0; (n = read(fd, chunk, sizeof chunk)) > 0;)
    received.append(chunk, static_cast<std::size_t>(n));
}

bool in_mask(const std::string &status, const std::string &field, int signal_number) {
  const auto at = status.find(field);
  const unsigned long mask = std::stoul(status.substr(at + field.size()), nullptr, 16);
  return (mask >> (signal_number - 1)) & 1U;
}

bool ignores(const std::string &status, int signal_number) {
  return in_mask(status, "SigIgn:", signal_number);
}

void block_signals(std::initializer_list<int> signal_numbers) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : signal_numbers) sigaddset(&signals, signal_number);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
}

pseudo_terminal::pseudo_terminal() : near_end_(posix_openpt(O_RDWR | O_NOCTTY)) {
  if (near_end_ < 0 || grantpt(near_end_) != 0 || unlockpt(near_end_) != 0) return;
  far_end_ = ptsname(near_end_);
}

pseudo_terminal::~pseudo_terminal() {
  if (near_end_ >= 0) close(near_end_);
}

namespace {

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

// Gives the namespace's first process a /proc of its own process table, with every mount made
// private first, so that none of it reaches the machine's own mounts. False where the machine
// refuses: in a chroot whose root is no mount point, the root cannot be made private.
bool mount_own_proc() {
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

// Waits for the child CHILD; true when it exited with status 0.
bool exited_well(pid_t child) {
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

fs::path daemon_view(const fs::path &scratch) {
  return process_tables_of_their_own() ? fs::path("/mnt/scratch") : scratch;
}

bool daemon_view_trusted(const fs::path &scratch) {
  return process_tables_of_their_own() || test_support::others_cannot_write_on_the_way(scratch);
}

// Tried as a daemon test would make them: the namespaces, then the mounts of their first process.
bool process_tables_of_their_own() {
  static const bool possible = [] {
    const pid_t child = fork();
    if (child == 0) {
      if (!unshare_process_table()) _exit(1);
      const pid_t init = fork();
      if (init == 0) _exit(mount_own_proc() ? 0 : 1);
      _exit(exited_well(init) ? 0 : 1);
    }
    return exited_well(child);
  }();
  return possible;
}

watchdog::watchdog(const fs::path &dir, const invocation &how) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  (void)std::fflush(nullptr);
  if (!start_in_namespace(dir, how)) {
    // The probe made one, but this one failed: the slow path would put the shell or `prepare`'s
    // mounts on the machine's own files.
    if (how.shell != nullptr || how.needs_namespace) {
      ADD_FAILURE() << "no namespace could be made for this test, though the probe made one";
      return;
    }
    take_machine_wide_lock();
    start_running(how);
    run_invoker(dir, how);
  }
  daemon_ = find_daemon(fs::canonical(dir));
}

// Killing the namespace's first process ends every process in the namespace, so the daemon's
// ids, which may soon name processes of others, are not signalled then; the kernel reaps what is
// left (under user-mode emulation a moment after the first process), and the test waits for it.
watchdog::~watchdog() {
  if (namespace_init_ > 0) {
    kill(namespace_init_, SIGKILL);
    waitpid(namespace_init_, nullptr, 0);
  } else {
    end_daemon_session();
  }
  if (daemon_ > 0 && !eventually([this] { return test_support::session_of(daemon_).empty(); }))
    ADD_FAILURE() << "processes of the daemon's session outlived it";
  if (lock_ >= 0) close(lock_);
}

bool watchdog::alive() const {
  const char state = status_of(daemon_).state;
  return daemon_ > 0 && state != 'Z' && state != '\0';
}

// True once the invocation has run in a namespace of its own. The namespace's first process is
// a grandchild: a process cannot move itself into a new PID namespace, only its next child.
bool watchdog::start_in_namespace(const fs::path &dir, const invocation &how) {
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
[[noreturn]] void watchdog::run_namespace_init(const fs::path &dir, const invocation &how,
                                               int report) {
  close_all_but({report, how.standard_output});
  invoked_in_namespace_ = true;
  const bool ready =
      mount_own_proc() &&
      (how.shell == nullptr || mount(how.shell, "/bin/sh", nullptr, MS_BIND, nullptr) == 0) &&
      make_views(dir, how);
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

// The daemon trusts only what it finds through directories that others cannot write to, which the
// temporary directory is not: so BusyBox's tools, and a scratch directory asked for, are shown to
// it on a file system of the namespace's own at /mnt.
bool watchdog::make_views(const fs::path &dir, const invocation &how) {
  if (!how.busybox_tools && !how.scratch_at_mnt) return true;
  if (mount("tmpfs", "/mnt", "tmpfs", 0, "mode=755") != 0) return false;
  std::error_code failed;
  if (how.busybox_tools) {
    fs::create_directory("/mnt/busybox", failed);
    for (const char *tool : {"ps", "grep", "sh"})
      fs::create_symlink(test_support::busybox_program, fs::path("/mnt/busybox") / tool, failed);
  }
  if (how.scratch_at_mnt) {
    fs::create_directory("/mnt/scratch", failed);
    if (mount(how.log_dir.value_or(dir).c_str(), "/mnt/scratch", nullptr, MS_BIND, nullptr) != 0)
      return false;
  }
  return !failed;
}

// Without a namespace every daemon test watches the same name in one process table, so they
// take turns, across test runs and users too: the lock file is opened for reading, which anyone
// may, and created only where it is missing, since a sticky /tmp refuses to create anew a file
// that another user owns.
void watchdog::take_machine_wide_lock() {
  std::cout << "no PID namespace can be made here: this daemon test runs alone, in the "
               "machine's process table\n";
  const fs::path lock = fs::temp_directory_path() / "tovrel-watchdog-daemon-tests.lock";
  lock_ = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock_ < 0) lock_ = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock_ >= 0) flock(lock_, LOCK_EX);
}

// The daemon leads a session, and each companion it starts runs there in a process group of its
// own; so the session is what ends them all. The daemon goes first, so that it starts nothing
// more; what it leaves comes to us, the subreaper, to be reaped.
void watchdog::end_daemon_session() {
  if (terminal_session_ > 0) {
    kill(terminal_session_, SIGKILL);
    waitpid(terminal_session_, nullptr, 0);
  }
  if (daemon_ <= 0) return;
  kill(daemon_, SIGKILL);
  eventually([this] {
    const std::vector<pid_t> members = test_support::session_of(daemon_);
    for (const pid_t member : members) {
      kill(member, SIGKILL);
      waitpid(member, nullptr, WNOHANG);
    }
    return members.empty();
  });
}

void watchdog::start_running(const invocation &how) {
  std::transform(how.running.begin(), how.running.end(), std::back_inserter(running_),
                 [this](const std::string &name) {
                   return std::make_unique<test_support::named_process>(
                       running_dir_.path(), name, test_support::started::by_relative_path);
                 });
}

void watchdog::run_invoker(const fs::path &dir, const invocation &how) {
  if (how.controlling_terminal && !how.invoker_leads_session)
    invoke_from_terminal_session(dir, how);
  else
    invoke(dir, how);
}

void watchdog::invoke(const fs::path &dir, const invocation &how) {
  const pid_t invoker = fork();
  if (invoker == 0) become_invoker(dir, how);
  waitpid(invoker, &invoker_status_, 0);
}

// As from an interactive shell: a session leader owns the terminal and outlives the invoker, so
// the daemon can only lose the terminal by leaving the session itself.
void watchdog::invoke_from_terminal_session(const fs::path &dir, const invocation &how) {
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

[[noreturn]] void watchdog::become_invoker(const fs::path &dir, const invocation &how) const {
  const fs::path logs = how.log_dir.value_or(dir);
  if (chdir(how.enter_at.value_or(dir).c_str()) != 0) _exit(120);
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
  std::string search_path = standard_search_path;
  if (how.busybox_tools)
    search_path.insert(0,
                       std::string(invoked_in_namespace_ ? "/mnt/busybox" : BUSYBOX_TOOLS) + ":");
  setenv("PATH", search_path.c_str(), 1);
  if (how.prepare) how.prepare();
  if (how.fail_fork) setenv("TOVREL_TEST_FAIL_FORK", "1", 1);
  const char *program = how.short_period ? WATCHDOG_SHORT_PERIOD : WATCHDOG;
  const std::string through = how.started_as != nullptr ? how.started_as : "";
  if (!through.empty()) {
    if (symlink(program, through.c_str()) != 0) _exit(121);
    program = through.c_str();
  }
  std::vector<char *> argv{const_cast<char *>(program)};
  std::transform(how.arguments.begin(), how.arguments.end(), std::back_inserter(argv),
                 [](const std::string &argument) { return const_cast<char *>(argument.c_str()); });
  argv.push_back(nullptr);
  execv(program, argv.data());
  _exit(127);
}

pid_t watchdog::find_daemon(const fs::path &dir) {
  const std::vector<pid_t> processes = test_support::all_processes();
  const auto daemon = std::find_if(processes.begin(), processes.end(), [&](pid_t candidate) {
    return test_support::works_in(candidate, dir) &&
           !test_support::works_in(status_of(candidate).parent, dir);
  });
  return daemon == processes.end() ? 0 : *daemon;
}

}  // namespace daemon_test
