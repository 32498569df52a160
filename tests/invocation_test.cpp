#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "watchdog.h"

namespace daemon_test {
namespace {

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
      const auto daemon_status = [&] {
        return read_file("/proc/" + std::to_string(daemon.pid()) + "/status");
      };
      EXPECT_EQ(ignores(daemon_status(), SIGHUP), ignore_hangup);
      // The C library blocks every signal in the daemon while it starts a process (each check's
      // pipeline, each launch), until that process runs its program; a look in that moment sees
      // SIGHUP blocked. A daemon that left it blocked is never seen without it.
      ASSERT_TRUE(eventually(
          [&] {
            const std::string status = daemon_status();
            return !status.empty() && !in_mask(status, "SigBlk:", SIGHUP);
          },
          std::chrono::seconds(5)))
          << "SIGHUP stays blocked in the daemon at try " << attempt << " of " << tries;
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

// How the companion found its standard descriptors: what each leads to, and whether it can read
// (0) or write (1 and 2) through it; a companion that cannot write to its output fails at its first
// line.
struct standard_descriptor {
  std::string target;
  bool usable;
};

std::vector<standard_descriptor> descriptors_noted(const std::string &noted) {
  std::vector<standard_descriptor> found;
  std::istringstream lines(noted);
  std::string target;
  std::string octal_flags;
  while (lines >> target >> octal_flags) {
    const int access = std::stoi(octal_flags, nullptr, 8) & O_ACCMODE;
    const bool reads = found.empty();
    found.push_back({target, access == O_RDWR || access == (reads ? O_RDONLY : O_WRONLY)});
  }
  return found;
}

TEST(Invocation, ClosedStandardDescriptorsAreOpenedOnTheNullDevice) {
  const scratch_dir dir;
  write_script(dir / "tovrel", R"sh(fds=$(for fd in 0 1 2; do
  echo "$(readlink /proc/$$/fd/$fd) $(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/$fd)"
done)
echo "$fds" > fds
)sh" + counting_companion);

  // Under user-mode emulation the kernel hands the emulator its program on the lowest free
  // descriptor, which would take a closed standard input before the daemon starts; there, standard
  // input stays /dev/null and only output and error are closed.
  const watchdog daemon(dir.path(), {.prepare = [] {
                          if (!RUNS_UNDER_EMULATION) close(STDIN_FILENO);
                          close(STDOUT_FILENO);
                          close(STDERR_FILENO);
                        }});

  ASSERT_TRUE(eventually([&] { return launches(dir) >= 1; }));
  const std::vector<standard_descriptor> noted = descriptors_noted(read_file(dir / "fds"));
  ASSERT_EQ(noted.size(), 3U) << read_file(dir / "fds");
  for (std::size_t fd = 0; fd < noted.size(); ++fd) {
    EXPECT_EQ(noted[fd].target, "/dev/null") << "descriptor " << fd << " of the companion";
    EXPECT_TRUE(noted[fd].usable) << "descriptor " << fd << " of the companion has the wrong mode";
  }
  EXPECT_TRUE(daemon.alive());
}

}  // namespace
}  // namespace daemon_test
