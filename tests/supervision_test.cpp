#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "table.h"
#include "watchdog.h"

namespace daemon_test {
namespace {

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
  // Without a namespace the daemon finds BusyBox's tools in the build tree, which it trusts only
  // where others cannot write on the way there.
  static bool busybox_tools_trusted() {
    return process_tables_of_their_own() ||
           test_support::others_cannot_write_on_the_way(BUSYBOX_TOOLS);
  }
  // The companion's own mask, read by the shell itself: a child such as grep would see the shell
  // while it waits, with the signals blocked that the shell blocks for that wait.
  static constexpr const char *mask_noting_line =
      "while read -r field value; do\n"
      "  [ \"$field\" = SigBlk: ] && echo \"$field $value\" > blocked\n"
      "done < /proc/$$/status\n";
  // The invoker blocks signals, which dash would clear at its start but bash and BusyBox's sh
  // would pass on, had the daemon kept them blocked.
  static invocation on_userland(const userland_case &c, std::vector<std::string> running = {}) {
    return {.prepare =
                [] {
                  block_signals({SIGTERM, SIGUSR1});
                },
            .busybox_tools = c.busybox_tools,
            .shell = c.shell,
            .running = std::move(running)};
  }
  static void write_noting_companion(const scratch_dir &dir) {
    write_script(dir / "tovrel",
                 std::string("ps -A | head -n 1 > lister\n/bin/sh --help > shell 2>&1\n") +
                     mask_noting_line + counting_companion);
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
  if (c.busybox_tools && !busybox_tools_trusted())
    GTEST_SKIP() << "others can write on the way to " << BUSYBOX_TOOLS;

  const watchdog daemon(dir.path(), on_userland(c));

  ASSERT_TRUE(eventually([&] { return launches(dir) >= 3; }));
  EXPECT_EQ(beginning_of(read_file(dir / "out.log"), repeated(cycle_absent, 3)),
            repeated(cycle_absent, 3));
  expect_userland(c, dir);
  // An emulator handles every signal itself, so the masks it shows are its own.
  if (!RUNS_UNDER_EMULATION) {
    const std::string blocked = read_file(dir / "blocked");
    for (const int signal_number : {SIGTERM, SIGUSR1, SIGHUP})
      EXPECT_FALSE(in_mask(blocked, "SigBlk:", signal_number))
          << "the companion started with signal " << signal_number << " blocked: " << blocked;
  }
}

TEST_P(Userland, LeavesARunningCompanionAlone) {
  const userland_case &c = GetParam();
  const scratch_dir dir;
  write_noting_companion(dir);

  if (c.shell && !process_tables_of_their_own())
    GTEST_SKIP() << "no mount namespace to put " << c.shell << " at /bin/sh";
  if (c.busybox_tools && !busybox_tools_trusted())
    GTEST_SKIP() << "others can write on the way to " << BUSYBOX_TOOLS;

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

TEST(Supervision, OutlivesItsLogReader) {
  const scratch_dir dir;
  write_script(dir / "tovrel", "grep SigIgn /proc/$$/status > snapshot && mv snapshot signals\n" +
                                   counting_companion);
  int log_pipe[2];
  ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);
  fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);

  // The invoker also ignores SIGINT, which the companion must get as given, while SIGQUIT, which
  // the daemon ignores only while a launch runs, reaches it at its default.
  const watchdog daemon(dir.path(),
                        {.standard_output = log_pipe[1], .ignore_hangup = true, .prepare = [] {
                           sigset_t user_signal;
                           sigemptyset(&user_signal);
                           sigaddset(&user_signal, SIGUSR1);
                           sigprocmask(SIG_BLOCK, &user_signal, nullptr);
                           (void)signal(SIGINT, SIG_IGN);
                           (void)signal(SIGQUIT, SIG_DFL);
                         }});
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
    EXPECT_TRUE(ignores(signals, SIGINT)) << "an inherited disposition was not passed on";
    EXPECT_FALSE(ignores(signals, SIGQUIT)) << "the launch's own disposition was passed on";
  }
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

// The zombies that a process has among its children at this moment.
std::size_t zombie_children_of(pid_t parent) {
  const std::vector<pid_t> processes = test_support::all_processes();
  return static_cast<std::size_t>(std::count_if(processes.begin(), processes.end(), [&](pid_t pid) {
    const test_support::process_status status = status_of(pid);
    return status.parent == parent && status.state == 'Z';
  }));
}

// A companion that stays in the foreground and leaves an orphan ten times a second, as one that
// runs `( helper & )` or `system("helper &")` does: each comes to the daemon, the reaper of its
// descendants, and must be collected as it ends, not once the companion has ended.
TEST(Supervision, OrphansOfAForegroundCompanionPileUpNoZombies) {
  const scratch_dir dir;
  write_script(dir / "tovrel",
               counting_companion + "while :; do ( sleep 0.01 & ); sleep 0.1; done\n");
  if (RUNS_UNDER_EMULATION)
    GTEST_SKIP() << "user-mode emulation refuses to make the daemon a reaper of its descendants";

  const watchdog daemon(dir.path(), {});
  ASSERT_TRUE(eventually([&] { return launches(dir) >= 1; }));

  // Three seconds make thirty orphans; a moment's delay in collecting them may show one or two.
  std::size_t most_zombies = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    most_zombies = std::max(most_zombies, zombie_children_of(daemon.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(most_zombies, 2U) << "the orphans of a running companion were left as zombies";
  EXPECT_EQ(launches(dir), 1U);
  EXPECT_TRUE(daemon.alive());
}

// The clean-up idiom of shell scripts, `trap 'kill 0' EXIT`, signals the script's whole process
// group as it ends. The companion runs in a group of its own within the daemon's session, so the
// daemon lives on and starts it again.
TEST(Supervision, ACompanionThatSignalsItsOwnGroupIsStartedAgain) {
  const scratch_dir dir;
  write_script(dir / "tovrel",
               counting_companion + "trap 'kill 0' EXIT\nsleep 100 &\nsleep 0.5\nexit 1\n");

  const watchdog daemon(dir.path(), {});

  ASSERT_TRUE(eventually([&] {
    const std::vector<pid_t> session = test_support::session_of(daemon.pid());
    return std::any_of(session.begin(), session.end(), [&](pid_t pid) {
      return test_support::process_name(pid) == "tovrel" && status_of(pid).group != daemon.pid();
    });
  })) << "no companion ran in the daemon's session, in a group of its own";
  EXPECT_TRUE(eventually([&] { return launches(dir) >= 3; }))
      << "the companion's signal to its group reached the daemon";
  EXPECT_TRUE(daemon.alive());
}

// A companion may signal its own group with a stop signal that it ignores itself: SIGTSTP, as a
// script that suspends its jobs would, or SIGTTIN and SIGTTOU. The launch's shell, in that group,
// stops, and the companion then ends. The daemon must not wait for good on a stopped shell: the
// companion must be started again.
struct group_stop_case {
  std::string label;
  std::string signal;
};

void PrintTo(const group_stop_case &c, std::ostream *os) { *os << c.label; }

class GroupStop : public testing::TestWithParam<group_stop_case> {};

TEST_P(GroupStop, ACompanionThatStopsItsGroupAndEndsIsStartedAgain) {
  const group_stop_case &c = GetParam();
  const scratch_dir dir;
  write_script(dir / "tovrel", counting_companion + "trap '' " + c.signal + "\nkill -" + c.signal +
                                   " 0\nsleep 0.5\nexit 1\n");

  const watchdog daemon(dir.path(), {});

  ASSERT_TRUE(eventually([&] { return launches(dir) >= 1; }));
  EXPECT_TRUE(eventually([&] { return launches(dir) >= 3; }))
      << "the daemon still waits for the launch's shell, stopped by " << c.signal;
  EXPECT_TRUE(daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupStop,
                         testing::Values(group_stop_case{"Tstp", "TSTP"},
                                         group_stop_case{"Ttin", "TTIN"},
                                         group_stop_case{"Ttou", "TTOU"}),
                         test_support::by_label{});

}  // namespace
}  // namespace daemon_test
