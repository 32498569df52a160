#include <unistd.h>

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

void launch_companion() {
  // The companion's exit status tells nothing: the next probe looks for it anyway.
  [[maybe_unused]] const int status = std::system(launch_command);
}

}  // namespace

int main() {
  const sigset_t given_mask = block_hangup();
  const pid_t child = fork();
  if (child > 0) _exit(invoker_exit_status);
  if (child < 0) return no_daemon_exit_status;

  setsid();
  drop_hangup_and_unblock(given_mask);
  survive_lost_log_reader();
  for (;;) {
    sleep(period_seconds);
    if (process_check_state(watched_name) == -1) {
      write_line("process not found");
      launch_companion();
    } else {
      write_line("process exist");
    }
  }
}
