#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "console_line.h"
#include "process_check_state.h"

namespace {

constexpr char watched_name[] = "tovrel";
constexpr char launch_command[] = "./tovrel";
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
// we collect those that have ended before every check. The shells that popen and system start are
// waited for by them, one at a time, so nothing of theirs is left to take here.
void adopt_orphans() { (void)prctl(PR_SET_CHILD_SUBREAPER, 1); }

void reap_ended_orphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void launch_companion() {
  // The companion's exit status tells nothing: the next probe looks for it anyway.
  [[maybe_unused]] const int status = std::system(launch_command);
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
      launch_companion();
    } else {
      write_line("process exist");
    }
  }
}
