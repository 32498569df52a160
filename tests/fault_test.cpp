#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "table.h"
#include "watchdog.h"

namespace daemon_test {
namespace {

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

// A directory for PATH that holds only the named tools of this machine, and its name as the daemon
// sees it.
std::string path_with(const fs::path &scratch, invocation &how,
                      const std::vector<std::string> &tools) {
  how.scratch_at_mnt = true;
  const fs::path bin = scratch / "bin";
  fs::create_directories(bin);
  for (const auto &tool : tools) {
    const std::array<fs::path, 2> places{"/usr/bin", "/bin"};
    const auto *const place = std::find_if(
        places.begin(), places.end(), [&](const fs::path &dir) { return fs::exists(dir / tool); });
    if (place != places.end()) fs::create_symlink(*place / tool, bin / tool);
  }
  return (daemon_view(scratch) / "bin").string();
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

// work/ in the scratch directory, with a companion that runs `prelude` and notes its launch.
fs::path work_with_companion(const fs::path &scratch, const std::string &prelude = "") {
  fs::path work = scratch / "work";
  fs::create_directories(work);
  write_script(work / "tovrel",
               prelude + "echo launched >> '" + (scratch / "launches").string() + "'\n");
  return work;
}

class Fault : public testing::TestWithParam<fault_case> {};

TEST_P(Fault, DaemonKeepsSupervising) {
  const fault_case &c = GetParam();
  const scratch_dir scratch;
  const fs::path work = work_with_companion(scratch.path());
  invocation how{.log_dir = scratch.path()};
  c.arrange(scratch.path(), how);

  if (how.scratch_at_mnt && !daemon_view_trusted(scratch.path()))
    GTEST_SKIP() << "others can write on the way to " << scratch.path();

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
            [](const fs::path &s, invocation &how) { set_path(how, path_with(s, how, {"grep"})); },
            true, "ps: not found", "process not found"},
        fault_case{
            "GrepMissing",
            [](const fs::path &s, invocation &how) { set_path(how, path_with(s, how, {"ps"})); },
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
                     // for the two ends of a pipe, nor for the two directories at a time that
                     // judging a path takes: nothing that cannot be examined is started.
                     how.prepare = [] {
                       rlimit limit{};
                       getrlimit(RLIMIT_NOFILE, &limit);
                       limit.rlim_cur = 4;
                       setrlimit(RLIMIT_NOFILE, &limit);
                     };
                   },
                   false, "",
                   "ps -A | grep tovrel\nfile is null\nprocess not found\ntovrel cannot be "
                   "examined at "},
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
                                  "exec cat '" + (daemon_view(s) / "listing").string() + "'\n");
                     how.scratch_at_mnt = true;
                     set_path(how, (daemon_view(s) / "fake").string() + ":" + standard_search_path);
                   },
                   true, "", "ps -A | grep tovrel\nprocess not found\n"}),
    test_support::by_label{});

// What the invoker hands down to the daemon: a disposition, a signal mask, a resource limit. In
// every row the companion dies at once, and once the row's condition holds the daemon must go on
// starting it at its checks, and must end on a plain `kill PID`.
struct environment_case {
  const char *label;
  // In the invoker, just before it starts; given the scratch directory as the daemon sees it.
  std::function<void(const fs::path &view)> prepare;
  std::string companion;  // what the companion does before it notes its launch
  std::function<bool(const fs::path &scratch, pid_t daemon)> in_effect;
  bool puts_a_ps_in_scratch = false;
};

void PrintTo(const environment_case &c, std::ostream *os) { *os << c.label; }

constexpr std::uintmax_t file_size_limit = 200;
constexpr rlim_t cpu_soft_limit_seconds = 1;

bool launched_once(const fs::path &scratch, pid_t /*daemon*/) { return launches(scratch) >= 1; }

// The CPU time that a process has used, in seconds, as its stat file gives it in clock ticks.
double cpu_seconds_of(pid_t pid) {
  std::istringstream fields(read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  std::vector<std::string> all;
  while (fields >> field) all.push_back(field);
  constexpr std::size_t user_time = 13;  // counted from 0; the name in field 1 holds no blank
  if (all.size() <= user_time + 1) return 0;
  return static_cast<double>(std::stoll(all[user_time]) + std::stoll(all[user_time + 1])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Checks back to back, each reading a long listing from a `ps` that only prints it, so that the
// daemon spends seconds of its own CPU time within seconds; `scratch` as the daemon sees it.
void check_hard(const fs::path &scratch) {
  const std::string line = "   1000 ?        00:00:00 tovrel-worker" + std::string(900, 'x') + "\n";
  test_support::write_file(scratch / "listing", repeated(line, 4000));
  fs::create_directories(scratch / "fake");
  write_script(scratch / "fake" / "ps", "exec cat '" + (scratch / "listing").string() + "'\n");
  setenv("PATH", ((scratch / "fake").string() + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("TOVREL_TEST_MS_PER_SECOND", "0", 1);
}

class InvokerEnvironment : public testing::TestWithParam<environment_case> {};

TEST_P(InvokerEnvironment, SupervisionGoesOnAndKillEndsTheDaemon) {
  const environment_case &c = GetParam();
  const scratch_dir scratch;
  const fs::path work = work_with_companion(scratch.path(), c.companion);
  if (c.puts_a_ps_in_scratch && !daemon_view_trusted(scratch.path()))
    GTEST_SKIP() << "others can write on the way to " << scratch.path();
  const fs::path view = daemon_view(scratch.path());

  const watchdog daemon(work, {.log_dir = scratch.path(),
                               .prepare = [&c, view] { c.prepare(view); },
                               .scratch_at_mnt = true});
  ASSERT_GT(daemon.pid(), 0);

  // What the case sets up can take the daemon long on a busy machine (seconds of its own CPU
  // time): the wait ends as soon as it is in effect, or the daemon has ended.
  ASSERT_TRUE(
      eventually([&] { return !daemon.alive() || c.in_effect(scratch.path(), daemon.pid()); },
                 std::chrono::minutes(5)));
  ASSERT_TRUE(daemon.alive()) << "the daemon ended";
  const std::size_t launched = launches(scratch);
  EXPECT_TRUE(eventually([&] { return launches(scratch) >= launched + 3; }))
      << "the companion was not started again";
  ASSERT_TRUE(daemon.alive());
  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !daemon.alive(); })) << "kill PID did not end the daemon";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvokerEnvironment,
    testing::Values(
        // The kernel would reap the launch's shell itself, and a wait for it would last as long as
        // the helper that the companion leaves behind.
        environment_case{"ChildSignalIgnoredAndAHelperLeftBehind",
                         [](const fs::path &) { (void)signal(SIGCHLD, SIG_IGN); },
                         "sleep 600 >/dev/null 2>&1 &\n", launched_once},
        environment_case{"TerminationSignalBlocked",
                         [](const fs::path &) { block_signals({SIGTERM}); }, "", launched_once},
        environment_case{"FileSizeLimitWithItsSignalAtTheDefault",
                         [](const fs::path &) {
                           (void)signal(SIGXFSZ, SIG_DFL);
                           rlimit limit{};
                           getrlimit(RLIMIT_FSIZE, &limit);
                           limit.rlim_cur = file_size_limit;
                           setrlimit(RLIMIT_FSIZE, &limit);
                         },
                         "",
                         [](const fs::path &s, pid_t) {
                           return fs::file_size(s / "out.log") >= file_size_limit;
                         }},
        // Past the soft limit the kernel sends SIGXCPU at every second of CPU time, and only the
        // hard limit ends a process whatever it does.
        environment_case{"CpuTimeSoftLimitFarBelowTheHardOne",
                         [](const fs::path &s) {
                           (void)signal(SIGXCPU, SIG_DFL);
                           const rlimit limit{cpu_soft_limit_seconds, RLIM_INFINITY};
                           setrlimit(RLIMIT_CPU, &limit);
                           check_hard(s);
                         },
                         "",
                         [](const fs::path &, pid_t daemon) {
                           return cpu_seconds_of(daemon) >=
                                  static_cast<double>(cpu_soft_limit_seconds + 2);
                         },
                         true}),
    test_support::by_label{});

}  // namespace
}  // namespace daemon_test
