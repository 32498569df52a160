#include "launch_companion.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

constexpr char shell_path[] = "/bin/sh";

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
// reaches us. The shell gets our signal mask, in which nothing is blocked. Returns the shell's id,
// or -1.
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
// meanwhile, so that a companion in the foreground never piles up zombies in our name. This wait
// returns for the shell only because SIGCHLD is at its default: ignored, the kernel would reap the
// shell itself and the wait would last until the last of its descendants had ended. The companion
// shares the shell's group, and a stop signal that it sends there (SIGTSTP, which it may ignore
// itself) stops the shell: it is continued, or it would never end.
void wait_for_launch(pid_t shell) {
  for (;;) {
    int status = 0;
    const pid_t changed = waitpid(-1, &status, WUNTRACED);
    if (changed == shell && WIFSTOPPED(status)) {
      kill(shell, SIGCONT);
      continue;
    }
    if (changed == shell || (changed == -1 && errno != EINTR)) return;
  }
}

}  // namespace

// The shell's exit status tells nothing: the next probe looks for the companion anyway.
void launch_companion() {
  const interrupts_ignored during_launch;
  const pid_t shell = start_launch_shell(during_launch.given_at_default());
  if (shell > 0) wait_for_launch(shell);
}
