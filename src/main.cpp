#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "console_line.h"
#include "process_check_state.h"

namespace {

constexpr char watched_name[] = "tovrel";
constexpr char launch_command[] = "./tovrel";
constexpr char shell_path[] = "/bin/sh";
constexpr char companion_refused[] = "tovrel is writable by others";
constexpr char directory_refused[] = "directory is writable by others";
constexpr unsigned period_seconds = 5;
constexpr int invoker_exit_status = 1;
constexpr int no_daemon_exit_status = 0;

void ignore_signal(int /*signal*/) {}

// A log reader that goes away must not take the supervisor with it, so SIGPIPE is caught rather
// than ignored: a caught signal is reset to its default on exec, an ignored one would be passed on
// to every shell and companion we start.
void survive_lost_log_reader() {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// An invoker that leads its session and owns a terminal hangs the terminal up as it ends, and the
// kernel then sends SIGHUP to the terminal's foreground group, where the child stays until setsid.
// So SIGHUP is held blocked across the fork, and a hangup that came meanwhile is taken and dropped
// once the child has a session of its own; its disposition is never touched.
sigset_t only_hangup() {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  return hangup;
}

sigset_t block_hangup() {
  const sigset_t hangup = only_hangup();
  sigset_t given_mask;
  sigprocmask(SIG_BLOCK, &hangup, &given_mask);
  return given_mask;
}

void drop_hangup_and_unblock(const sigset_t &given_mask) {
  const sigset_t hangup = only_hangup();
  constexpr timespec no_wait{};
  if (!sigismember(&given_mask, SIGHUP)) (void)sigtimedwait(&hangup, nullptr, &no_wait);
  sigprocmask(SIG_SETMASK, &given_mask, nullptr);
}

// A standard descriptor that the invoker left closed would be the next one that we or a companion
// open, and a companion's own files would then take its output. Each closed one of 0, 1 and 2 is
// opened on /dev/null, in order, so that open lands on exactly that one; open ones stay as given.
void open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)open("/dev/null", O_RDWR);
  }
}

// A companion that puts itself in the background is orphaned, and an orphan goes to the first
// process of its PID namespace, which in a container may never reap it; `ps` lists the zombie under
// its name, so the check would find a dead companion running. As the reaper of our own descendants,
// we collect those that have ended before every check, and while a launch runs. The probe's shell
// is waited for by pclose, and a launch ends before a probe begins, so the two never meet.
void adopt_orphans() { (void)prctl(PR_SET_CHILD_SUBREAPER, 1); }

void reap_ended_orphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool writable_by_others(const char *path) {
  struct stat status {};
  return stat(path, &status) == 0 && (status.st_mode & S_IWOTH) != 0;
}

// Whether the directory that holds the file that ./tovrel links to is writable by others. When that
// file is missing, the directory that the link names is judged: others must not be able to create
// the file there between this check and the launch.
bool link_target_directory_writable_by_others() {
  char target[PATH_MAX];
  if (realpath(launch_command, target) == nullptr) {
    const ssize_t length = readlink(launch_command, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
  }
  char *const last_slash = std::strrchr(target, '/');
  if (last_slash == nullptr) return false;  // a file beside the link, in our own directory
  *(last_slash == target ? last_slash + 1 : last_slash) = '\0';
  return writable_by_others(target);
}

// A companion that any user of the machine can replace would run with our credentials, so it is
// not started: not from a directory that others may write to (sticky or not, since others may
// create a missing tovrel there), nor when the file, or for a link the file it leads to or the
// directory that holds that file, is writable by others. Returns the line that says why, or null.
// A missing companion is started all the same, so that the shell says what is wrong.
const char *launch_refusal() {
  if (writable_by_others(".")) return directory_refused;
  if (writable_by_others(launch_command)) return companion_refused;
  struct stat link {};
  if (lstat(launch_command, &link) == 0 && S_ISLNK(link.st_mode) &&
      link_target_directory_writable_by_others())
    return companion_refused;
  return nullptr;
}

// SIGINT and SIGQUIT are ignored while a launch runs, as system() ignores them; the shell starts
// with them as the daemon was given them. Restored when the launch has ended.
class interrupts_ignored {
 public:
  interrupts_ignored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &given_interrupt_);
    sigaction(SIGQUIT, &ignore, &given_quit_);
  }
  ~interrupts_ignored() {
    sigaction(SIGINT, &given_interrupt_, nullptr);
    sigaction(SIGQUIT, &given_quit_, nullptr);
  }
  interrupts_ignored(const interrupts_ignored &) = delete;
  interrupts_ignored &operator=(const interrupts_ignored &) = delete;

  // The signals that the shell must set back to their defaults, having inherited them ignored.
  sigset_t given_at_default() const {
    sigset_t defaults;
    sigemptyset(&defaults);
    if (given_interrupt_.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (given_quit_.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    return defaults;
  }

 private:
  struct sigaction given_interrupt_ {};
  struct sigaction given_quit_ {};
};

class spawn_attributes {
 public:
  spawn_attributes() { posix_spawnattr_init(&attributes_); }
  ~spawn_attributes() { posix_spawnattr_destroy(&attributes_); }
  spawn_attributes(const spawn_attributes &) = delete;
  spawn_attributes &operator=(const spawn_attributes &) = delete;
  posix_spawnattr_t *get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// Starts "/bin/sh -c ./tovrel" as system() does, but in a process group of its own within our
// session, so that a companion that signals its own group (`kill 0` in a shell's exit trap) never
// reaches us. The shell gets our signal mask, which is the one we were given. Returns the shell's
// id, or -1.
pid_t start_launch_shell(const sigset_t &at_default) {
  spawn_attributes attributes;
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(attributes.get(), 0);
  posix_spawnattr_setsigdefault(attributes.get(), &at_default);
  char shell_name[] = "sh";
  char command_option[] = "-c";
  char command[sizeof launch_command];
  std::memcpy(command, launch_command, sizeof launch_command);
  char *const arguments[] = {shell_name, command_option, command, nullptr};
  pid_t shell = -1;
  if (posix_spawn(&shell, shell_path, nullptr, attributes.get(), arguments, environ) != 0)
    return -1;
  return shell;
}

// Waits for the shell to end, collecting as they end the orphans that the companion leaves to us
// meanwhile, so that a companion in the foreground never piles up zombies in our name.
void wait_for_launch(pid_t shell) {
  for (;;) {
    const pid_t ended = waitpid(-1, nullptr, 0);
    if (ended == shell || (ended == -1 && errno != EINTR)) return;
  }
}

// The shell's exit status tells nothing: the next probe looks for the companion anyway.
void launch_companion() {
  const interrupts_ignored during_launch;
  const pid_t shell = start_launch_shell(during_launch.given_at_default());
  if (shell > 0) wait_for_launch(shell);
}

}  // namespace

int main() {
  open_closed_standard_descriptors();
  const sigset_t given_mask = block_hangup();
  const pid_t child = fork();
  if (child > 0) _exit(invoker_exit_status);
  if (child < 0) return no_daemon_exit_status;

  setsid();
  drop_hangup_and_unblock(given_mask);
  survive_lost_log_reader();
  adopt_orphans();
  for (;;) {
    sleep(period_seconds);
    reap_ended_orphans();
    if (process_check_state(watched_name) == -1) {
      write_line("process not found");
      if (const char *refusal = launch_refusal())
        write_line(refusal);
      else
        launch_companion();
    } else {
      write_line("process exist");
    }
  }
}
