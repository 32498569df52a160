#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process_check_state.h"
#include "table.h"
#include "test_support.h"

namespace {

using test_support::scratch_dir;

struct probe_outcome {
  int result;
  std::string output;
};

struct probe_setting {
  std::optional<std::filesystem::path> path_first;
  bool no_free_descriptor = false;
};

// The probe runs in a child process, so that its standard output, search path and limits can be
// set without touching the test runner.
probe_outcome probe_in_child(const std::string &name, const probe_setting &setting = {}) {
  const scratch_dir capture;
  const auto output_file = capture / "stdout";
  (void)std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (!std::freopen(output_file.c_str(), "w", stdout)) _exit(3);
    if (setting.path_first) {
      const std::string path = setting.path_first->string() + ":" + std::getenv("PATH");
      setenv("PATH", path.c_str(), 1);
    }
    if (setting.no_free_descriptor) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = 3;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    console output;
    const int result = process_check_state(name.c_str(), output);
    _exit(result == 0 ? 0 : result == -1 ? 1 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_LT(code, 2) << "the probe returned neither 0 nor -1";
  return {code == 0 ? 0 : -1, test_support::read_file(output_file)};
}

// A `ps` that prints a prepared listing and notes that it ran; optionally a `grep` that passes
// every byte on, for listings that GNU grep would not hand over unchanged.
class fake_tools {
 public:
  explicit fake_tools(const std::string &listing, bool pass_through_grep = false) {
    test_support::write_file(dir_ / "listing", listing);
    test_support::write_script(dir_ / "ps", "echo \"$@\" >> '" + (dir_ / "ps.ran").string() +
                                                "'\nexec cat '" + (dir_ / "listing").string() +
                                                "'\n");
    if (pass_through_grep) test_support::write_script(dir_ / "grep", "exec cat\n");
  }
  probe_setting setting() const { return {dir_.path()}; }
  bool ps_ran() const { return std::filesystem::exists(dir_ / "ps.ran"); }
  std::string ps_arguments() const { return test_support::read_file(dir_ / "ps.ran"); }

 private:
  scratch_dir dir_;
};

// Shows a case by its label in failure messages.
template <class Case>
requires requires(const Case &c) { c.label; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.label; }

const std::string command_line = "ps -A | grep tovrel\n";
const std::string header = "    PID TTY          TIME CMD\n      1 ?        00:00:02 init\n";

std::string ps_line(const std::string &name) { return "   4242 ?        00:00:00 " + name + "\n"; }
// A line of a `ps` that shows each process by its command line, with no header before it.
std::string command_lines(const std::string &arguments) {
  return " 4242 root     " + arguments + "\n";
}

struct listing_case {
  // cppcheck-suppress unusedStructMember
  const char *label;  // read through by_label and PrintTo, which cppcheck does not follow
  std::string listing;
  bool pass_through_grep;
  int result;
  std::string output_after_command;
};

class ProbeListing : public testing::TestWithParam<listing_case> {};

TEST_P(ProbeListing, JudgesTheLinesThePipelinePrints) {
  const listing_case &c = GetParam();
  const fake_tools tools(c.listing, c.pass_through_grep);

  const probe_outcome outcome = probe_in_child("tovrel", tools.setting());

  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.output, command_line + c.output_after_command);
  EXPECT_EQ(tools.ps_arguments(), "-A\n");
}

const std::string nul_line("\0stray\n", 7);

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeListing,
    testing::Values(
        listing_case{"ExactName", header + ps_line("tovrel") + ps_line("bash"), false, 0, ""},
        listing_case{"OtherCharactersBefore", header + ps_line("xtovrel"), false, 0, ""},
        listing_case{"OtherCharactersAfter", header + ps_line("tovrel2"), false, -1, ""},
        listing_case{"NameTwice", header + ps_line("tovrelxtovrel"), false, -1, ""},
        listing_case{"CarriageReturnBeforeLineFeed", header + ps_line("tovrel\r"), false, -1, ""},
        listing_case{"BlanksBeforeLineFeed", header + ps_line("tovrel  "), false, -1, ""},
        listing_case{"MatchAfterNearMisses",
                     header + ps_line("tovrel-cfg") + ps_line("tovrel2") + ps_line("tovrel"), false,
                     0, ""},
        listing_case{"LastLineWithoutLineFeed", header + "   4242 ?        00:00:00 tovrel", true,
                     0, ""},
        listing_case{"LineBeginningWithNul", header + nul_line + ps_line("tovrel"), true, -1,
                     "buff is empty\n"},
        listing_case{"NoOutput", "", false, -1, ""},
        listing_case{"CommandLinesOfThePipelineItself",
                     command_lines("sh -c ps -A | grep tovrel") +
                         command_lines("{ps} sh -c ps -A | grep tovrel") +
                         command_lines("{exe} grep tovrel") + command_lines("grep tovrel"),
                     false, -1, ""},
        listing_case{"CommandLineRelativePath", command_lines("./tovrel"), false, 0, ""},
        listing_case{"CommandLineAfterThePipelineItself",
                     command_lines("sh -c ps -A | grep tovrel") + command_lines("grep tovrel") +
                         command_lines("/usr/bin/tovrel"),
                     false, 0, ""},
        // Only the first occurrence is judged, as with "tovrelxtovrel".
        listing_case{"CommandLinePathNamingTheCompanionTwice", command_lines("/opt/tovrel/tovrel"),
                     false, -1, ""},
        listing_case{"CommandLineScript", command_lines("{tovrel} /bin/sh ./tovrel"), false, 0, ""},
        listing_case{"CommandLineScriptOtherCharactersBefore",
                     command_lines("{xtovrel} /bin/sh ./xtovrel"), false, 0, ""},
        listing_case{"CommandLineScriptOtherCharactersAfter",
                     command_lines("{tovrel2} /bin/sh ./tovrel2"), false, -1, ""},
        listing_case{"CommandLineWithArguments", command_lines("./tovrel --flag"), false, -1, ""},
        listing_case{"CommandLineOfWatchdog",
                     command_lines("/opt/tovrel/tovrel-watchdog") + command_lines("[tovrel]"),
                     false, -1, ""},
        listing_case{"LongLineEndingInNameJudgedByPiece", std::string(1023, 'x') + "tovrel\n",
                     false, 0, ""},
        listing_case{"LongLineSplittingTheName", std::string(1020, 'x') + "tovrel\n", false, -1,
                     ""}),
    test_support::by_label{});

TEST(ProbeFailure, PipelineThatCannotStartCountsAsAbsence) {
  const fake_tools tools(header + ps_line("tovrel"));
  probe_setting setting = tools.setting();
  setting.no_free_descriptor = true;

  const probe_outcome outcome = probe_in_child("tovrel", setting);

  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.output, command_line + "file is null\n");
  EXPECT_FALSE(tools.ps_ran());
}

struct name_case {
  // cppcheck-suppress unusedStructMember
  const char *label;  // read through by_label and PrintTo, which cppcheck does not follow
  std::string name;
  bool accepted;
};

class ProbeName : public testing::TestWithParam<name_case> {};

TEST_P(ProbeName, RunsNothingForANameThatIsNotPlain) {
  const name_case &c = GetParam();
  const fake_tools tools(c.name + "\n");

  const probe_outcome outcome = probe_in_child(c.name, tools.setting());

  EXPECT_EQ(tools.ps_ran(), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.output, "ps -A | grep " + c.name + "\n");
  } else {
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.output, "invalid process name\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeName,
    testing::Values(name_case{"Empty", "", false}, name_case{"LeadingDash", "-v", false},
                    name_case{"Blank", "tov rel", false},
                    name_case{"CommandSeparator", "tovrel;touch x", false},
                    name_case{"Substitution", "$(id)", false}, name_case{"Slash", "tov/rel", false},
                    name_case{"Newline", "tov\nrel", false}, name_case{"Glob", "tov*", false},
                    name_case{"TooLongForTheBuffer", std::string(1011, 'a'), false},
                    name_case{"LongestThatFits", std::string(1010, 'a'), true},
                    name_case{"DotsDashesUnderscores", "a.b_c-D9", true}),
    test_support::by_label{});

// Real processes are named after this test's own id, so that no other process on the machine,
// a supervised companion included, can be mistaken for them. Each case runs with this machine's
// `ps` and `grep`, which list process names, and with BusyBox's, which list command lines.
struct running_case {
  // cppcheck-suppress unusedStructMember
  const char *label;  // read through by_label and PrintTo, which cppcheck does not follow
  std::vector<std::pair<std::string, std::string>> running;  // text before and after the name
  test_support::started how;
  int result;
  int result_with_busybox;
};

class ProbeRealProcessList : public testing::TestWithParam<running_case> {};

TEST_P(ProbeRealProcessList, FindsProcessesByTheirNames) {
  const running_case &c = GetParam();
  const std::string base = "tovrel" + std::to_string(getpid());
  const scratch_dir dir;
  const test_support::busybox_tools busybox;
  std::vector<std::unique_ptr<test_support::named_process>> processes;
  for (const auto &[before, after] : c.running) {
    std::string name = before;
    name.append(base).append(after);
    processes.push_back(std::make_unique<test_support::named_process>(dir.path(), name, c.how));
  }

  const probe_outcome outcome = probe_in_child(base);
  const probe_outcome with_busybox = probe_in_child(base, {busybox.path()});

  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.output, "ps -A | grep " + base + "\n");
  EXPECT_EQ(with_busybox.result, c.result_with_busybox) << "with BusyBox's ps and grep";
  EXPECT_EQ(with_busybox.output, "ps -A | grep " + base + "\n");
}

using enum test_support::started;

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeRealProcessList,
    testing::Values(
        running_case{"ExactName", {{"", ""}}, as_name, 0, 0},
        running_case{"RelativePath", {{"", ""}}, by_relative_path, 0, 0},
        running_case{"Script", {{"", ""}}, as_script, 0, 0},
        running_case{"OtherCharactersBefore", {{"x", ""}}, by_relative_path, 0, 0},
        running_case{"OtherCharactersAfter", {{"", "2"}}, by_relative_path, -1, -1},
        // BusyBox shows the arguments after the name, which hides it; under
        // user-mode emulation the emulator comes first, and BusyBox shows the
        // process name in braces before it, which counts.
        running_case{"WithArguments", {{"", ""}}, with_arguments, 0, RUNS_UNDER_EMULATION ? 0 : -1},
        running_case{"NoneButThePipelineItself", {}, as_name, -1, -1}),
    test_support::by_label{});

}  // namespace
