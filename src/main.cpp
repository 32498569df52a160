#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "check_environment.h"
#include "console_line.h"
#include "launch_companion.h"
#include "launch_refusal.h"
#include "process_check_state.h"

namespace {

constexpr char watched_name[] = "tovrel";
constexpr unsigned period_seconds = 5;
constexpr int invoker_exit_status = 1;
constexpr int no_daemon_exit_status = 0;

void ignore_signal(int /*signal*/) {}

// Neither a reader of the log that goes away (SIGPIPE) nor a soft limit we were given, on a file's
// size (SIGXFSZ) or on our CPU time (SIGXCPU), may end supervision. Each is caught rather than
// ignored, since an ignored signal would be passed on to every shell and companion we start.
void survive_given_limits() {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGPIPE, SIGXFSZ, SIGXCPU})
    sigaction(signal_number, &action, nullptr);
}

// The launch waits for its own shell, which takes SIGCHLD at its default: an invoker may hand it to
// us ignored, and then the kernel reaps the shell itself, and the wait would last for as long as
// anything the companion left behind.
void take_child_signals_at_default() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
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

void block_hangup() {
  const sigset_t hangup = only_hangup();
  sigprocmask(SIG_BLOCK, &hangup, nullptr);
}

// Then no signal stays blocked, whatever the invoker blocked: a daemon that kept SIGTERM blocked
// could not be stopped with `kill PID`. The shells and companions we start get this empty mask.
void drop_hangup_and_unblock_all() {
  const sigset_t hangup = only_hangup();
  constexpr timespec no_wait{};
  (void)sigtimedwait(&hangup, nullptr, &no_wait);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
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

// A check runs in an environment of its own, which leads its programs to nobody else's code.
int check_for_companion(const check_environment &environment, console &output) {
  const check_environment::in_place during_check(environment);
  return process_check_state(watched_name, output);
}

}  // namespace

int main() {
  open_closed_standard_descriptors();
  block_hangup();
  const pid_t child = fork();
  if (child > 0) _exit(invoker_exit_status);
  if (child < 0) return no_daemon_exit_status;

  setsid();
  drop_hangup_and_unblock_all();
  survive_given_limits();
  take_child_signals_at_default();
  adopt_orphans();
  check_environment environment;
  console output;
  for (;;) {
    sleep(period_seconds);
    reap_ended_orphans();
    environment.judge(output);
    if (check_for_companion(environment, output) == -1) {
      output.write_line("process not found");
      if (!launch_refused(output)) launch_companion();
    } else {
      output.write_line("process exist");
    }
  }
}
