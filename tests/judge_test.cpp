// The fault campaign's judge, on recorded sequences of a few lines each: what a sound watchdog
// leaves passes, and each way of being late, slow, doubled or unproven fails, however the board's
// own delays come.
#include "judge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "table.h"

namespace {

constexpr char boot[] = "0d9f3b7e-2f1a-4c53-9a0e-5b8e1c2d3f41";
constexpr char other_boot[] = "7a4c2e19-8b6d-4f05-b3a1-c9e8d7f6a502";

// A board's report, built line by line: a control that woke every 500 ms from 0 to 60 s and was
// late by `late` ms in the given windows, and the watchdog's steps as each case gives them.
struct report {
  std::vector<std::string> lines;

  report &line(const std::string &text) {
    lines.push_back(text);
    return *this;
  }
  report &check(long long start, long long end, const std::string &found, int watchdog = 50,
                const char *in = boot) {
    return line("EV 1 check " + std::to_string(start) + " " + std::to_string(end) + " " +
                std::to_string(watchdog) + " " + std::to_string(start - 5) + " " + found + " " +
                in + " .");
  }
  report &launch(long long start, int pid, int watchdog = 50, const char *in = boot) {
    return line("EV 1 launch " + std::to_string(start) + " " + std::to_string(watchdog) + " " +
                std::to_string(start - 5) + " " + std::to_string(pid) + " " + in + " .");
  }
  report &start(long long at, int pid, int others = 0, const char *in = boot) {
    return line("EV 1 start " + std::to_string(at) + " " + std::to_string(pid) + " " +
                std::to_string(others) + " " + in + " .");
  }
  report &control(long long from, long long to, long long stalled_at = -1, long long stall = 0,
                  const char *in = boot) {
    return control_with_lines(from, to, 0, stalled_at, stall, in);
  }
  // The same, each of its lines having waited `line` ms for the log's reader.
  report &control_with_lines(long long from, long long to, long long line_wait,
                             long long stalled_at = -1, long long stall = 0,
                             const char *in = boot) {
    line(std::string("EV c1 begin ") + std::to_string(from) + " " + in + " .");
    for (long long at = from + 510 + line_wait; at <= to; at += 510 + line_wait) {
      if (stalled_at >= 0 && at >= stalled_at && at < stalled_at + 510) at += stall;
      line("EV c1 woke " + std::to_string(at - 5 - line_wait) + " " + in + " .");
      if (line_wait > 0) line("EV c1 wrote " + std::to_string(at - 5) + " " + in + " .");
      line("EV c1 launch " + std::to_string(at) + " 90 " + std::to_string(at - 4) + " 91 " + in +
           " .");
    }
    return *this;
  }
  report &samples(int fault = 1) {
    for (int n = 0; n < 3; ++n)
      line("SAMPLE " + std::to_string(fault) + " 1 50 3 1 440 48 0 " + boot + " .");
    return *this;
  }
  report &fault(const std::string &kind, long long t0, long long ready, long long from,
                long long done, const std::string &note = "-", const std::string &victims = "60",
                const std::string &after = "50") {
    return line("FAULT 1 1 " + kind + " " + boot + " " + boot + " " + std::to_string(t0) + " " +
                std::to_string(ready) + " " + std::to_string(t0) + " " + std::to_string(from) +
                " " + std::to_string(done) + " 50 " + after + " 1000 " + victims + " " + note +
                " .");
  }
  report &passed() { return line("BOARD-RESULT pass"); }
  // A second instance that launched at every second of its checks, so that the run has steps
  // enough for its medians.
  report &launches_elsewhere() {
    const auto check_of_2 = [&](long long at, const char *found) {
      line("EV 2 check " + std::to_string(at) + " " + std::to_string(at + 100) + " 80 " +
           std::to_string(at - 5) + " " + found + " " + boot + " .");
    };
    for (long long at = 1000; at <= 21000; at += 10000) {
      check_of_2(at, "absent");
      line("EV 2 launch " + std::to_string(at + 110) + " 80 " + std::to_string(at + 105) + " 81 " +
           boot + " .");
      check_of_2(at + 5200, "found:81");
    }
    check_of_2(31300, "found:81");
    return *this;
  }

  // A kill at 8000, its victim reaped at 8010: the first check to start after that finds it gone.
  report &sound_kill(long long launch_at = 11520) {
    control(0, 30000);
    check(1000, 1100, "found:60").check(6200, 6300, "found:60");
    check(11400, 11500, "absent").launch(launch_at, 70).start(launch_at + 80, 71);
    check(launch_at + 5200, launch_at + 5300, "found:71");
    fault("kill", 8000, 8010, 7000, launch_at + 5300);
    return launches_elsewhere().samples().passed();
  }

  std::string text() const {
    std::string all;
    for (const std::string &l : lines) all += l + "\n";
    return all;
  }
};

judge::board_verdict judged(const report &r, judge::board which = judge::board::busybox,
                            std::vector<judge::planned_fault> plan = {}, const char *kind = "kill",
                            judge::recording *kept = nullptr) {
  if (plan.empty()) plan.push_back({1, 1, kind});
  std::istringstream in(r.text());
  static judge::recording recorded;
  recorded = judge::read_report(in);
  if (kept) *kept = recorded;
  return judge::judge_board(which, plan, recorded);
}

struct fault_case {
  // cppcheck-suppress unusedStructMember
  const char *label;
  report recorded;
  const char *kind;
  bool violation;
  bool duplicate;
  const char *note;  // a part of the fault's note, or ""
};

class FaultVerdict : public testing::TestWithParam<fault_case> {};

TEST_P(FaultVerdict, JudgesTheFaultByItsEvents) {
  const fault_case &c = GetParam();
  const judge::board_verdict verdict = judged(c.recorded, judge::board::busybox, {}, c.kind);
  ASSERT_EQ(verdict.faults.size(), 1U);
  const judge::fault_verdict &v = verdict.faults.front();
  EXPECT_EQ(v.violation, c.violation) << v.note;
  EXPECT_EQ(v.duplicate, c.duplicate) << v.note;
  EXPECT_NE(v.note.find(c.note), std::string::npos) << v.note;
}

report late_by_a_check() {
  report r;
  r.control(0, 30000);
  r.check(1000, 1100, "found:60").check(6200, 6300, "found:60");
  // It started after the victim was reaped, and still said it ran.
  r.check(11400, 11500, "found:60").check(16700, 16800, "absent").launch(16820, 70);
  r.start(16900, 71).check(22000, 22100, "found:71");
  r.fault("kill", 8000, 8010, 7000, 22100);
  return r.samples().passed();
}

report with_launch_after(long long check_end, long long launch_at, long long control_line = 0) {
  report r;
  r.control_with_lines(0, 40000, control_line);
  r.check(1000, 1100, "found:60").check(6200, 6300, "found:60");
  r.check(11400, check_end, "absent").launch(launch_at, 70).start(launch_at + 80, 71);
  r.check(launch_at + 5200, launch_at + 5300, "found:71");
  r.fault("kill", 8000, 8010, 7000, launch_at + 5300);
  return r.samples().passed();
}

// A launch that started nothing, and the check after it that did.
report launch_without_start(bool shell_killed) {
  report r;
  r.control(0, 30000);
  r.check(1000, 1100, "found:60").check(6200, 6300, "found:60");
  r.check(11400, 11500, "absent").launch(11520, 70);
  r.check(16700, 16800, "absent").launch(16820, 72).start(16900, 73);
  r.check(22000, 22100, "found:73");
  r.fault("kill", 8000, 8010, 7000, 22100);
  if (shell_killed) r.line(std::string("KILLED ") + boot + " 70 sh .");
  return r.samples().passed();
}

report long_period(long long stalled_at, long long stall) {
  report r;
  r.control(0, 40000, stalled_at, stall);
  r.check(1000, 1100, "found:60").check(8200, 8300, "found:60");
  r.check(15400, 15500, "absent").launch(15520, 70).start(15600, 71);
  r.check(22700, 22800, "found:71");
  r.fault("kill", 10000, 10010, 9000, 22800);
  return r.samples().passed();
}

report two_companions() {
  report r;
  r.control(0, 30000);
  r.check(1000, 1100, "found:60").check(6200, 6300, "found:60");
  r.check(11400, 11500, "absent").launch(11520, 70).start(11600, 71, 1);
  r.check(16700, 16800, "found:71");
  r.fault("kill", 8000, 8010, 7000, 16800);
  return r.samples().passed();
}

report stale_launch() {
  report r;
  r.control(0, 30000);
  // The check ended before the fault was made: it could not have found the companion gone.
  r.check(2700, 2800, "found:60").check(7800, 7900, "absent").launch(8150, 70).start(8200, 71);
  r.check(13300, 13400, "found:71");
  r.fault("kill", 8000, 8010, 7000, 13400);
  return r.samples().passed();
}

report stopped(bool seen_while_stopped, bool coda, bool launched_after_coda) {
  report r;
  r.control(0, 40000);
  r.check(1000, 1100, "found:60");
  if (seen_while_stopped) r.check(6200, 6300, "found:60");
  r.check(11400, 11500, "found:60");
  if (coda) r.line(std::string("CODA 1 1 ") + boot + " 12000 12010 .");
  r.check(16600, 16700, "absent");
  if (launched_after_coda) r.launch(16720, 72).start(16800, 73).check(21900, 22000, "found:73");
  r.fault("stop", 5000, 11000, 4000, 22000);
  return r.samples().passed();
}

// The kill after the stop came while a check was under way, which found the companion gone.
report coda_during_a_check() {
  report r;
  r.control(0, 40000);
  r.check(1000, 1100, "found:60").check(6200, 6300, "found:60");
  r.line(std::string("CODA 1 1 ") + boot + " 11450 11460 .");
  r.check(11400, 11500, "absent").launch(11520, 70).start(11600, 71);
  r.check(16700, 16800, "found:71");
  r.fault("stop", 5000, 11000, 4000, 16800);
  return r.launches_elsewhere().samples().passed();
}

// While the companion still took every process that came free, a check's shell started and its
// pipeline could not, so it found none, and the launch after it could not start; then the check
// after the sleepers had gone brought the companion back.
report absent_while_the_table_filled(long long check_at) {
  report r;
  r.control(0, 40000);
  r.check(1000, 1100, "found:60").check(check_at, check_at + 200, "absent");
  r.check(11400, 11500, "absent").launch(11520, 70).start(11600, 71);
  r.check(16700, 16800, "found:71");
  r.fault("pids", 8000, 11000, 5000, 16800, "hogs:22;held:3000;");
  return r.launches_elsewhere().samples().passed();
}

// While the table was full, a launch could start nothing; the check after the sleepers had gone
// brought the companion back.
report launch_in_full_table() {
  report r;
  r.control(0, 40000);
  r.check(1000, 1100, "found:60").check(6200, 6300, "found:60");
  r.check(11400, 11500, "absent").launch(11520, 70);
  r.check(16700, 16800, "absent").launch(16820, 72).start(16900, 73);
  r.check(22000, 22100, "found:73");
  r.fault("pids", 8000, 15000, 7000, 22100, "hogs:22;held:7000;");
  return r.launches_elsewhere().samples().passed();
}

report oom(bool seen_by_kernel) {
  report r = report().sound_kill();
  for (std::string &line : r.lines)
    if (line.rfind("FAULT 1 1 kill", 0) == 0) line.replace(10, 4, "oom");
  if (seen_by_kernel) r.line(std::string("KILLED ") + boot + " 60 tovrel .");
  return r;
}

// The watchdog that ran before the fault found the companion gone and launched nothing; another
// launched it.
report launched_by_another() {
  report r;
  r.control(0, 30000);
  r.check(1000, 1100, "found:60").check(6200, 6300, "found:60");
  r.check(11400, 11500, "absent").check(11600, 11700, "absent", 77).launch(11720, 70, 77);
  r.start(11800, 71).check(16700, 16800, "found:71");
  r.fault("kill", 8000, 8010, 7000, 16800);
  return r.launches_elsewhere().samples().passed();
}

// The launch's shell was forked at once, but stamped 3 s later: its own time is no excuse beyond
// what the control's forks took.
report waits_between_fork_and_exec() {
  report r;
  r.control(0, 30000);
  r.check(1000, 1100, "found:60").check(6200, 6300, "found:60").check(11400, 11500, "absent");
  r.line(std::string("EV 1 launch 14520 50 11510 70 ") + boot + " .").start(14600, 71);
  r.check(19700, 19800, "found:71");
  r.fault("kill", 8000, 8010, 7000, 19800);
  return r.launches_elsewhere().samples().passed();
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, FaultVerdict,
    testing::Values(
        fault_case{"Sound", report().sound_kill(), "kill", false, false, ""},
        fault_case{"LateByACheck", late_by_a_check(), "kill", true, false, ""},
        // After the check that found none it waited a period before it launched.
        fault_case{"WaitsAPeriodBeforeTheLaunch", with_launch_after(11500, 16520), "kill", true,
                   false, "slow-launch"},
        // Its line waited 3 s for a reader, where the control met no delay.
        fault_case{"BlockedWrite", with_launch_after(11500, 14500), "kill", true, false,
                   "slow-launch"},
        // A wait of 1.5 s, where the control's lines waited for a reader behind: that wait is no
        // delay of the board's, and the line's deadline is allowed already.
        fault_case{"BlockedWriteBesideAReaderBehind", with_launch_after(11500, 13000, 480), "kill",
                   true, false, "slow-launch"},
        fault_case{"LineAtItsDeadlineBesideAReaderBehind", with_launch_after(11500, 12000, 480),
                   "kill", false, false, ""},
        fault_case{"LongPeriod", long_period(-1, 0), "kill", true, false, "slow-check"},
        // The board held everyone up by 1.5 s in that period: the control was as late.
        fault_case{"LongPeriodOnABoardAsLate", long_period(10000, 1500), "kill", false, false, ""},
        fault_case{"TwoCompanionsAtOnce", two_companions(), "kill", false, true, "beside:1"},
        fault_case{"LaunchedByAnotherWatchdog", launched_by_another(), "kill", true, false,
                   "other-watchdog-launched"},
        fault_case{"WaitsBetweenForkAndExec", waits_between_fork_and_exec(), "kill", true, false,
                   "slow-launch"},
        fault_case{"StaleLaunch", stale_launch(), "kill", false, true, "launched-before-fault"},
        fault_case{"LaunchStartedNothingWithCause", launch_without_start(true), "kill", false,
                   false, "launch-killed:70"},
        fault_case{"LaunchStartedNothingWithoutCause", launch_without_start(false), "kill", true,
                   false, "launch-started-nothing:70"},
        fault_case{"StopSeenAndProvenByItsCoda", stopped(true, true, true), "stop", false, false,
                   "coda-recovery"},
        fault_case{"StopNeverSeenByACheck", stopped(false, true, true), "stop", true, false,
                   "stop-unseen"},
        fault_case{"CodaAnsweredByACheckUnderWay", coda_during_a_check(), "stop", false, false,
                   "coda-recovery:150"},
        fault_case{"LaunchInAFullTable", launch_in_full_table(), "pids", false, false,
                   "launch-in-full-table:70"},
        fault_case{"NoneFoundWhileTheTableFilled", absent_while_the_table_filled(6200), "pids",
                   false, false, ""},
        // The same after the fault: the sleepers take nothing, and its launch had room.
        fault_case{"NoneFoundAndNoLaunchAfterTheTableFilled", absent_while_the_table_filled(8500),
                   "pids", true, false, ""},
        fault_case{"StopWithoutCoda", stopped(true, false, false), "stop", true, false, "no-coda"},
        fault_case{"StopByAWatchdogThatNeverLaunchesAgain", stopped(true, true, false), "stop",
                   true, false, "no-start"},
        fault_case{"OomSeenByTheKernel", oom(true), "oom", false, false, ""},
        fault_case{"OomTheKernelDidNotName", oom(false), "oom", true, false, "oom-unseen"}),
    test_support::by_label{});

// A stop with no kill after it is proven by a later fault of the instance that asks for a launch,
// and by none where no such fault is planned.
TEST(FaultVerdict, AStopWithoutCodaNeedsALaterLaunch) {
  const report r = stopped(true, false, false);
  EXPECT_TRUE(judged(r).faults.front().violation);
  const judge::board_verdict proven =
      judged(r, judge::board::busybox, {{1, 1, "stop"}, {2, 1, "kill"}});
  ASSERT_FALSE(proven.faults.empty());
  EXPECT_FALSE(proven.faults.front().violation) << proven.faults.front().note;
  const judge::board_verdict unproven =
      judged(r, judge::board::busybox, {{1, 1, "stop"}, {2, 1, "watchdog"}});
  EXPECT_TRUE(unproven.faults.front().violation);
}

TEST(FaultVerdict, AFaultTheInjectorCouldNotMakeFails) {
  for (const char *note : {"no-victim;unsent-KILL;", "reader-not-taken;", "reader-not-gone;",
                           "group-not-asked;", "not-flooded:22;", "burst-cut-short;"}) {
    report r = report().sound_kill();
    for (std::string &line : r.lines)
      if (line.rfind("FAULT 1 1 kill", 0) == 0) line.replace(line.size() - 3, 1, note);
    const judge::board_verdict verdict = judged(r);
    ASSERT_EQ(verdict.faults.size(), 1U);
    EXPECT_TRUE(verdict.faults.front().violation) << note;
  }
}

// Across a reboot: the stamps of the old boot, whose watchdog had the same number, are not the
// new watchdog's, and the time down runs from the fault to the old boot's halt and on from the
// new boot's start.
TEST(FaultVerdict, ARebootIsJudgedOnTheNewBootsStampsAlone) {
  report r;
  r.control(0, 20000, -1, 0, other_boot);
  r.check(30000, 30100, "found:60", 50, boot);
  r.line(std::string("HALT 32000 ") + boot + " reboot .");
  r.check(5200, 5300, "absent", 50, other_boot).launch(5320, 70, 50, other_boot);
  r.start(5400, 71, 0, other_boot).check(10500, 10600, "found:71", 50, other_boot);
  r.line(std::string("FAULT 1 1 reboot ") + other_boot + " " + boot +
         " 31000 0 0 31000 10600 50 50 100 - after-boot; .");
  r.samples().passed();
  const judge::board_verdict verdict = judged(r, judge::board::debian, {}, "reboot");
  ASSERT_EQ(verdict.faults.size(), 1U);
  const judge::fault_verdict &v = verdict.faults.front();
  EXPECT_FALSE(v.violation) << v.note;
  EXPECT_EQ(v.late, 0);
  ASSERT_TRUE(v.recovery.has_value());
  EXPECT_EQ(*v.recovery, 1000 + 5400);
}

struct run_case {
  // cppcheck-suppress unusedStructMember
  const char *label;
  report recorded;
  const char *problem;  // a part of one of the run's problems, or "" for none
};

class RunVerdict : public testing::TestWithParam<run_case> {};

TEST_P(RunVerdict, FailsOnlyWhatCannotBeTrusted) {
  const run_case &c = GetParam();
  const judge::board_verdict verdict = judged(c.recorded);
  std::string problems;
  for (const std::string &p : verdict.problems) problems += p + "\n";
  if (*c.problem == '\0')
    EXPECT_TRUE(verdict.problems.empty()) << problems;
  else
    EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
}

report cut(report r, std::size_t from_end, std::size_t keep) {
  std::string &line = r.lines[r.lines.size() - from_end];
  line.resize(keep);
  return r;
}

report without_line(report r, const std::string &tag) {
  for (auto at = r.lines.begin(); at != r.lines.end(); ++at)
    if (at->rfind(tag, 0) == 0) {
      r.lines.erase(at);
      break;
    }
  return r;
}

report renumbered() {
  report r = report().sound_kill();
  for (std::string &line : r.lines)
    if (line.rfind("FAULT 1 1 kill", 0) == 0) line.replace(0, 14, "FAULT 1 1 term");
  return r;
}

report halted_before_fault() {
  report r = report().sound_kill();
  r.line(std::string("HALT 7000 ") + boot + " reboot .");
  r.line(std::string("FAULT 2 1 reboot ") + other_boot + " " + boot +
         " 9000 0 0 9000 20000 50 50 100 - - .");
  return r;
}

report without_samples() {
  report sound;
  sound.sound_kill();
  report r;
  for (const std::string &l : sound.lines)
    if (l.rfind("SAMPLE", 0) != 0) r.line(l);
  return r;
}

// A check whose pipeline could not be started has no end: it is in order by its start.
report check_without_pipeline() {
  report r;
  r.control(0, 30000);
  r.check(1000, 1100, "found:60").check(6200, 6300, "found:60");
  r.line(std::string("EV 1 check 9000 - 50 8995 - ") + boot + " .");
  r.check(11400, 11500, "absent").launch(11520, 70).start(11600, 71);
  r.check(16700, 16800, "found:71");
  r.fault("kill", 8000, 8010, 7000, 16800);
  return r.launches_elsewhere().samples().passed();
}

report out_of_order() {
  report r = report().sound_kill();
  r.check(2000, 2100, "found:60");
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, RunVerdict,
    testing::Values(
        run_case{"Sound", report().sound_kill(), ""},
        // gap:12345 cut to gap:123, or any line cut before its end.
        run_case{"CutLine", cut(report().sound_kill(), 5, 60), "unreadable"},
        run_case{"MissingFault", without_line(report().sound_kill(), "FAULT"), "not reported"},
        run_case{"FaultRelabelled", renumbered(), "drawn for instance 1 as kill"},
        run_case{"FailThenPass", report().line("BOARD-RESULT fail").sound_kill(), ""},
        run_case{"PassThenFail", report().sound_kill().line("BOARD-RESULT fail"), "did not pass"},
        run_case{"HaltBeforeItsFault", halted_before_fault(), "halt stamped before"},
        run_case{"NoSamples", without_samples(), "no sample"},
        run_case{"StampsOutOfOrder", out_of_order(), "out of order"},
        run_case{"CheckWithoutPipeline", check_without_pipeline(), ""},
        // The control's lines: each ends after its wake, once, and wakes come in order.
        run_case{"ControlLineEndedTwice",
                 report()
                     .sound_kill()
                     .line(std::string("EV c1 wrote 30001 ") + boot + " .")
                     .line(std::string("EV c1 wrote 30002 ") + boot + " ."),
                 "unreadable"},
        run_case{"ControlLineEndedBeforeItsWake",
                 report()
                     .sound_kill()
                     .line(std::string("EV c1 woke 30500 ") + boot + " .")
                     .line(std::string("EV c1 wrote 30400 ") + boot + " ."),
                 "unreadable"},
        run_case{"ControlWokeBeforeItsLastWake",
                 report().sound_kill().line(std::string("EV c1 woke 100 ") + boot + " ."),
                 "unreadable"},
        run_case{"OutputFullEndingBeforeItStarted",
                 report().sound_kill().line(std::string("EV 1 full 9000 8000 50 ") + boot + " ."),
                 "unreadable"},
        // A name that would wrap round onto instance 1, or overflow where it is read.
        run_case{
            "HugeNumber",
            report().sound_kill().line(std::string("EV 4294967297 start 9000 71 0 ") + boot + " ."),
            "unreadable"}),
    test_support::by_label{});

// A control whose every step the board made LATE ms late, and whose line waited LINE ms for the
// log's reader, beside a watchdog that found its companion at every check, EXTRA ms beyond 5 s
// after the check before.
report steady_run(long long late, long long line, long long extra) {
  report r;
  r.line(std::string("EV c1 begin 0 ") + boot + " .");
  for (long long before = 0; before < 60000;) {
    const long long woke = before + judge::control_interval_ms + late;
    r.line("EV c1 woke " + std::to_string(woke) + " " + boot + " .")
        .line("EV c1 wrote " + std::to_string(woke + line) + " " + boot + " .");
    before = woke + line + 5;
    r.line("EV c1 launch " + std::to_string(before) + " 90 " + std::to_string(before - 4) + " 91 " +
           boot + " .");
  }
  long long at = 1000;
  for (int n = 0; n < 9; ++n, at += 5100 + extra) r.check(at, at + 100, "found:60");
  r.fault("kill", 8000, 8010, 7000, 9000, "no-victim;");
  return r.samples().passed();
}

struct median_case {
  // cppcheck-suppress unusedStructMember
  const char *label;
  long long late;
  long long line;
  long long extra;
  bool fails;
};

class MedianVerdict : public testing::TestWithParam<median_case> {};

TEST_P(MedianVerdict, JudgesTheWatchdogsPeriodAgainstTheControls) {
  const median_case &c = GetParam();
  const judge::board_verdict verdict = judged(steady_run(c.late, c.line, c.extra));
  ASSERT_FALSE(verdict.medians.empty());
  const judge::median_verdict &period = verdict.medians.front();
  EXPECT_EQ(period.failed, c.fails);
  EXPECT_EQ(*period.watchdogs, c.extra);
  // What the control's line waited is taken off its steps, as the watchdogs' lines' waits are.
  EXPECT_EQ(*period.control, c.late + 5);
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, MedianVerdict,
    testing::Values(
        // Its own steps add 1.7 s to every period, on a board that makes every step 300 ms late:
        // within each fault's allowance of two lines and four times the lateness, but not the
        // run's.
        median_case{"SystematicDelay", 300, 0, 1700, true},
        median_case{"DelayJustBeyondTheMargin", 300, 0, 600, true},
        // Everyone 1 s late at every step: the control as the watchdog.
        median_case{"StalledBoard", 1000, 0, 1000, false},
        // A watchdog whose every line waits where the control's took the same reader at once.
        median_case{"WaitsForItsLinesAlone", 0, 0, 500, true}),
    test_support::by_label{});

// A control that was started again begins anew: the time it was down is no step of its.
TEST(ControlLateness, LeavesOutTheTimeAControlWasDown) {
  report r;
  r.control(0, 5000).control(9000, 15000);
  judge::recording recorded;
  judged(r.passed(), judge::board::busybox, {}, "kill", &recorded);
  EXPECT_EQ(judge::control_lateness(recorded, boot, 4000, 10000), 10);
}

// Where the board's watch on the outputs saw a watchdog's output without room in a period.
enum class spells { none, whole_step, away_from_its_lines, of_another_watchdog, of_another_boot };

// A watchdog whose companion flooded the stream they share: twelve of its nineteen periods were
// EXTRA ms late, each with its output full as SPELLS says.
report flooded_output(spells seen, long long extra = 1000) {
  report r;
  r.control(0, 140000);
  long long at = 1000;
  for (int n = 0; n < 20; ++n) {
    const bool flooded = n % 3 != 2 && n < 18;
    r.check(at, at + 100, "found:60");
    const long long next = at + 5100 + (flooded ? extra : 0);
    long long from = at + 100;
    long long to = next;
    if (seen == spells::away_from_its_lines) {
      from = at + 2000;
      to = at + 2100;
    }
    const int watchdog = seen == spells::of_another_watchdog ? 51 : 50;
    const char *in = seen == spells::of_another_boot ? other_boot : boot;
    if (flooded && seen != spells::none)
      r.line("EV 1 full " + std::to_string(from) + " " + std::to_string(to) + " " +
             std::to_string(watchdog) + " " + in + " .");
    at = next;
  }
  r.fault("kill", 8000, 8010, 7000, 9000, "no-victim;");
  return r.samples().passed();
}

struct flood_case {
  // cppcheck-suppress unusedStructMember
  const char *label;
  spells seen;
  long long extra;
  int credited;
  bool fails;
};

class FloodedOutput : public testing::TestWithParam<flood_case> {};

// Its lines waited while its output had no room, up to their deadlines: that much is taken off each
// step, and nothing beyond it, nor where the output had room when the lines were written.
TEST_P(FloodedOutput, TakesOffWhatItsLinesCouldWait) {
  const flood_case &c = GetParam();
  const judge::board_verdict verdict = judged(flooded_output(c.seen, c.extra));
  ASSERT_FALSE(verdict.medians.empty());
  EXPECT_EQ(verdict.medians.front().failed, c.fails);
  EXPECT_EQ(verdict.medians.front().credited, c.credited);
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, FloodedOutput,
    testing::Values(flood_case{"Unseen", spells::none, 1000, 0, true},
                    // Both lines held to their deadline: 1 s taken off each such period.
                    flood_case{"SeenForTheWholeStep", spells::whole_step, 1000, 12, false},
                    // 1.6 s late: 0.6 s beyond what its two lines could wait.
                    flood_case{"LaterThanItsLinesCouldWait", spells::whole_step, 1600, 12, true},
                    // A spell in its sleep, as a watchdog that filled its own output now and then
                    // would leave, excuses nothing.
                    flood_case{"SeenAwayFromItsLines", spells::away_from_its_lines, 1000, 0, true},
                    flood_case{"OfAnotherWatchdog", spells::of_another_watchdog, 1000, 0, true},
                    flood_case{"OfAnotherBoot", spells::of_another_boot, 1000, 0, true}),
    test_support::by_label{});

// A launch 600 ms after its check, whose one line waited while the output had no room: 500 ms of
// it, the line's deadline, is taken off, and the rest is within the margin; unseen, it is not.
report launches_after_a_full_output(bool seen, long long launch_after = 600,
                                    long long full_for = 600) {
  report r;
  r.control(0, 80000);
  long long at = 1000;
  for (int n = 0; n < 6; ++n, at += 10400) {
    const long long launch = at + 100 + launch_after;
    r.check(at, at + 100, "absent").launch(launch, 70 + 2 * n).start(launch + 80, 71 + 2 * n);
    if (seen)
      r.line("EV 1 full " + std::to_string(at + 100) + " " + std::to_string(at + 100 + full_for) +
             " 50 " + boot + " .");
    r.check(at + 5300, at + 5400, "found:" + std::to_string(71 + 2 * n));
  }
  r.fault("kill", 8000, 8010, 7000, 9000, "no-victim;");
  return r.samples().passed();
}

TEST(FloodedOutput, TakesOffWhatALaunchsLineWaited) {
  const judge::board_verdict seen = judged(launches_after_a_full_output(true));
  ASSERT_EQ(seen.medians.size(), 2U);
  EXPECT_FALSE(seen.medians.back().failed);
  EXPECT_EQ(*seen.medians.back().watchdogs, 100);
  EXPECT_EQ(seen.medians.back().credited, 6);
  const judge::board_verdict unseen = judged(launches_after_a_full_output(false));
  EXPECT_TRUE(unseen.medians.back().failed);
}

// A launch 20 ms after its check, with the output full for long after: no more than those 20 ms
// come off, or the launches would read as faster than they were.
TEST(FloodedOutput, TakesOffNoMoreThanTheLaunchTook) {
  const judge::board_verdict verdict = judged(launches_after_a_full_output(true, 20, 3000));
  ASSERT_EQ(verdict.medians.size(), 2U);
  EXPECT_EQ(*verdict.medians.back().watchdogs, 0);
}

// What the control's line waited for the log's reader is no lateness of the board's: a watchdog's
// allowance holds its lines' deadlines already.
TEST(ControlLateness, LeavesOutWhatItsLinesWaited) {
  judge::recording recorded;
  judged(steady_run(40, 480, 0), judge::board::busybox, {}, "kill", &recorded);
  EXPECT_EQ(judge::control_lateness(recorded, boot, 2000, 9000), 45);
}

// A line waits for its reader up to its deadline and no longer: the rest of a longer one was the
// board's, a freeze of the whole board that came while the control wrote.
TEST(ControlLateness, KeepsWhatALineTookBeyondItsDeadline) {
  report r;
  r.line(std::string("EV c1 begin 0 ") + boot + " .");
  long long before = 0;
  for (int n = 0; n < 30; ++n) {
    const long long woke = before + 505;
    const long long wrote = woke + (n == 15 ? 2000 : 1);
    r.line("EV c1 woke " + std::to_string(woke) + " " + boot + " .")
        .line("EV c1 wrote " + std::to_string(wrote) + " " + boot + " .");
    before = wrote + 5;
    r.line("EV c1 launch " + std::to_string(before) + " 90 " + std::to_string(before - 4) + " 91 " +
           boot + " .");
  }
  judge::recording recorded;
  judged(r.passed(), judge::board::busybox, {}, "kill", &recorded);
  EXPECT_EQ(judge::control_lateness(recorded, boot, 7000, 10000),
            5 + 5 + 2000 - judge::line_deadline_ms);
}

TEST(ControlLateness, IsTheLargestOfTheStepsThatOverlapTheWindow) {
  report r;
  r.control(0, 10000, 4000, 700);
  judge::recording recorded;
  judged(r.passed(), judge::board::busybox, {}, "kill", &recorded);
  EXPECT_EQ(judge::control_lateness(recorded, boot, 0, 3000), 10);
  EXPECT_EQ(judge::control_lateness(recorded, boot, 3500, 4200), 710);
  EXPECT_EQ(judge::control_lateness(recorded, other_boot, 0, 10000), 0);
}

}  // namespace

// Records of real runs on the boards, each judged as it was then: a sound watchdog's, and those of
// watchdogs made wrong on purpose, each of which must fail.
enum class expected_run { passes, fails_every_fault, fails, fails_by_its_median_alone };

struct trace_case {
  // cppcheck-suppress unusedStructMember
  const char *label;
  const char *name;
  judge::board which;
  expected_run expected;
};

class RecordedRun : public testing::TestWithParam<trace_case> {};

std::vector<judge::planned_fault> plan_from(const std::string &path) {
  std::vector<judge::planned_fault> plan;
  std::ifstream in(path);
  for (judge::planned_fault fault{}; in >> fault.number >> fault.instance >> fault.kind;)
    plan.push_back(fault);
  return plan;
}

TEST_P(RecordedRun, IsJudgedAsItWas) {
  const trace_case &c = GetParam();
  const std::string base = std::string(JUDGE_TRACES) + "/" + c.name;
  const std::vector<judge::planned_fault> plan = plan_from(base + ".plan");
  ASSERT_FALSE(plan.empty()) << base;
  std::ifstream in(base + ".report");
  ASSERT_TRUE(in) << base;
  const judge::recording recorded = judge::read_report(in);
  const judge::board_verdict verdict = judge::judge_board(c.which, plan, recorded);
  ASSERT_EQ(verdict.faults.size(), plan.size());
  const auto failed_faults = static_cast<int>(std::count_if(
      verdict.faults.begin(), verdict.faults.end(),
      [](const judge::fault_verdict &v) { return v.violation || v.duplicate || v.leak; }));
  const auto failed_medians =
      static_cast<int>(std::count_if(verdict.medians.begin(), verdict.medians.end(),
                                     [](const judge::median_verdict &m) { return m.failed; }));
  const int failed = failed_faults + failed_medians + static_cast<int>(verdict.problems.size());
  switch (c.expected) {
    case expected_run::passes:
      EXPECT_EQ(failed, 0);
      break;
    case expected_run::fails_every_fault:
      EXPECT_EQ(failed_faults, static_cast<int>(plan.size()));
      break;
    case expected_run::fails:
      EXPECT_GT(failed, 0);
      break;
    case expected_run::fails_by_its_median_alone:
      EXPECT_EQ(failed_faults, 0);
      EXPECT_GT(failed_medians, 0);
      break;
  }
}

// Each recorded by bench/chaos --faults 12 --kinds "kill term" on both boards: the sound watchdog
// (seed 17793), and the watchdog made wrong on purpose in a scratch copy, launching only at every
// second check that finds the companion gone (seed 17793), waiting a period before each launch
// (seed 76624), or with a period of 7 s (seed 76624); and by bench/chaos --seed 76754 --faults 24
// --without "reboot reset", with SIGPIPE set back to its default, which the reader's going away
// ends; and the sound watchdog's records of bench/chaos --seed 99585 --faults 24, every kind, with
// the build machine loaded by busy loops, steady and coming and going. Since the control's lines
// are timed: the sound watchdog's records of bench/chaos --seed 551640 --faults 60 --without
// "reboot reset", with the spells in which its output was full (42 of its 106 periods on board B,
// each over 300 ms late, where 2 of the 64 others were), and of
// bench/chaos --seed 99585 --faults 24 on the loaded machine, and a watchdog made
// wrong on purpose, whose every period is 600 ms too long (seed 76624, --faults 12 --kinds
// "kill term"), which each fault allows and the medians do not.
INSTANTIATE_TEST_SUITE_P(
    Boards, RecordedRun,
    testing::Values(
        trace_case{"SoundOnBoardA", "sound-busybox", judge::board::busybox, expected_run::passes},
        trace_case{"SoundOnBoardB", "sound-debian", judge::board::debian, expected_run::passes},
        trace_case{"SoundOnALoadedBoardA", "loaded-busybox", judge::board::busybox,
                   expected_run::passes},
        trace_case{"SoundOnALoadedBoardB", "loaded-debian", judge::board::debian,
                   expected_run::passes},
        trace_case{"DiesWithItsReaderOnBoardA", "sigpipe-busybox", judge::board::busybox,
                   expected_run::fails},
        trace_case{"DiesWithItsReaderOnBoardB", "sigpipe-debian", judge::board::debian,
                   expected_run::fails},
        trace_case{"LongPeriodOnBoardA", "period7-busybox", judge::board::busybox,
                   expected_run::fails_every_fault},
        trace_case{"LongPeriodOnBoardB", "period7-debian", judge::board::debian,
                   expected_run::fails_every_fault},
        trace_case{"LateByACheckOnBoardA", "late-busybox", judge::board::busybox,
                   expected_run::fails_every_fault},
        trace_case{"LateByACheckOnBoardB", "late-debian", judge::board::debian,
                   expected_run::fails_every_fault},
        trace_case{"WaitsBeforeLaunchOnBoardA", "wait-busybox", judge::board::busybox,
                   expected_run::fails_every_fault},
        trace_case{"WaitsBeforeLaunchOnBoardB", "wait-debian", judge::board::debian,
                   expected_run::fails_every_fault},
        trace_case{"SoundWithTimedLinesOnBoardA", "timed-busybox", judge::board::busybox,
                   expected_run::passes},
        trace_case{"SoundWithTimedLinesOnBoardB", "timed-debian", judge::board::debian,
                   expected_run::passes},
        trace_case{"SoundWithTimedLinesOnALoadedBoardA", "loaded-timed-busybox",
                   judge::board::busybox, expected_run::passes},
        trace_case{"SoundWithTimedLinesOnALoadedBoardB", "loaded-timed-debian",
                   judge::board::debian, expected_run::passes},
        trace_case{"SlowerBy600MsEachPeriodOnBoardA", "slow600-busybox", judge::board::busybox,
                   expected_run::fails_by_its_median_alone},
        trace_case{"SlowerBy600MsEachPeriodOnBoardB", "slow600-debian", judge::board::debian,
                   expected_run::fails_by_its_median_alone}),
    test_support::by_label{});
