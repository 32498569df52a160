// The rules by which each fault, and the run, are judged.
#include <algorithm>
#include <set>

#include "judge.h"

namespace judge {

namespace {

// Which check must bring the companion back.
enum class expectation {
  next,      // the first to start once the companion has ended and been reaped
  held,      // the same, where no check could start until the process table had room
  replaced,  // the first of the watchdog that replaced the one ended
  none,      // none: the companion runs on, and a kill after the fault proves the launch
};

expectation expected(board which, const std::string &kind) {
  if (kind == "stop") return expectation::none;
  if (kind == "watchdog")
    return which == board::busybox ? expectation::none : expectation::replaced;
  if (kind == "burst" || kind == "reinstall" || kind == "reboot" || kind == "reset")
    return expectation::replaced;
  if (kind == "pids") return expectation::held;
  return expectation::next;
}

// What the injector notes of a fault that it could not make as drawn: such a fault proves
// nothing, and counts against the run.
bool unmade(const std::string &note) {
  static const char *const marks[] = {"no-victim",
                                      "unsent-",
                                      "not-ended",
                                      "not-full",
                                      "room;",
                                      "started-after-room",
                                      "no-halt",
                                      "burst-cut-short",
                                      "burst-not-restarted",
                                      "no-companion-before",
                                      "not-flooded",
                                      "reader-not-stopped",
                                      "group-not-signalled",
                                      "sleepers-not-ended",
                                      "reader-not-gone",
                                      "stop-unseen",
                                      "oom-unseen",
                                      "reset-unseen",
                                      "no-coda",
                                      "coda-not-made",
                                      "reader-not-taken",
                                      "group-not-asked"};
  return std::any_of(std::begin(marks), std::end(marks),
                     [&](const char *mark) { return note.find(mark) != std::string::npos; });
}

// What the records do not show as the design has it.
bool unseen(const std::string &note) {
  static const char *const marks[] = {"no-launch-stamped",      "no-check-stamped",
                                      "old-watchdog-launched",  "no-check-after",
                                      "watchdog-start-unknown", "launch-started-nothing",
                                      "companions:0",           "log-silent",
                                      "stop-timed-out",         "watchdog:",
                                      "other-watchdog-launched"};
  return std::any_of(std::begin(marks), std::end(marks),
                     [&](const char *mark) { return note.find(mark) != std::string::npos; });
}

void add(std::string &note, const std::string &what) { note += what + ";"; }
void add(std::string &note, const std::string &what, long long value) {
  note += what + ":" + std::to_string(value) + ";";
}

// The companion's starts of one instance and boot within [from, to].
std::vector<const start_event *> starts_within(const recording &recorded, int instance,
                                               const std::string &boot, long long from,
                                               long long to) {
  std::vector<const start_event *> found;
  const auto starts = recorded.starts.find(instance);
  if (starts == recorded.starts.end()) return found;
  for (const start_event &start : starts->second)
    if (start.boot == boot && start.at >= from && start.at <= to) found.push_back(&start);
  return found;
}

// The steps of one instance in one boot, in the order of its file.
std::vector<const step_event *> steps_of(const recording &recorded, int instance,
                                         const std::string &boot) {
  std::vector<const step_event *> found;
  const auto steps = recorded.steps.find(instance);
  if (steps == recorded.steps.end()) return found;
  for (const step_event &step : steps->second)
    if (step.boot == boot) found.push_back(&step);
  return found;
}

// A launch ends as its companion starts; one that started none ends, for all we know, as it began.
long long launch_end(const recording &recorded, int instance, const step_event &launch,
                     long long before) {
  for (const start_event *start :
       starts_within(recorded, instance, launch.boot, launch.start, before - 1))
    return start->at;
  return launch.start;
}

// The steps of a watchdog between two of its stamps, each of which a busy board can prolong as it
// prolonged the control's: before a check, its last line, its sleep, its judgement of the check's
// environment and its next line; before a launch, its wait for the check's shell, its line and its
// judgement of the launch.
constexpr long long waits_before_check = 4;
constexpr long long waits_before_launch = 3;
constexpr long long fork_rounding_ms = 10;

// A check's or launch's own time from the kernel's fork of its shell to the shell's stamp, as long
// as the control's shells took there at most, and the 10 ms to which the kernel rounds a fork down:
// a watchdog that waits between its fork and the exec is not excused for it.
long long own_time(const recording &recorded, const std::string &boot, const step_event &step,
                   long long from) {
  const long long own =
      step.forked >= 0 && step.forked <= step.start ? step.start - step.forked : 0;
  return std::min(own, control_own_time(recorded, boot, from, step.start) + fork_rounding_ms);
}

// What one expected launch is judged on: the window of the fault's events, the moment from which
// a check must find the companion gone, and the watchdog that must not launch.
struct launch_expected {
  int instance;
  std::string boot;
  long long window_start;
  long long ready;
  long long alive;
  long long done;
  expectation mode;
  int replaced_watchdog;  // 0 where none was
  int staying_watchdog;   // the watchdog that must launch where none is replaced; 0: any
  int watchdog_after;
  long long watchdog_after_start;
  long long t0;
  bool late_sighting;  // the fault's stamp is its end as the injector saw it, perhaps late
};

struct launch_found {
  const start_event *start = nullptr;
  long long t0 = 0;
};

// Whether the launch that followed a check started nothing, and why, where the records show it.
// Returns true where the check is excused for it.
bool launch_started_nothing(const recording &recorded, const launch_expected &e,
                            const std::vector<const step_event *> &steps, std::size_t j,
                            std::string &note) {
  std::size_t q = j + 1;
  while (q < steps.size() && steps[q]->watchdog != steps[j]->watchdog) ++q;
  if (q == steps.size() || !steps[q]->launch) return false;
  std::size_t after = q + 1;
  while (after < steps.size() && steps[after]->watchdog != steps[j]->watchdog) ++after;
  const long long until = after < steps.size() ? steps[after]->start : e.done;
  if (!starts_within(recorded, e.instance, e.boot, steps[q]->start, until).empty()) return false;
  // While the process table was full, the companion could not start: that is the fault itself.
  if (e.mode == expectation::held && steps[q]->start < e.ready) {
    add(note, "launch-in-full-table", steps[q]->pid);
    return true;
  }
  const auto killed = recorded.killed.find(e.boot);
  // The kernel's log names what it killed: the launch's shell, or the companion it became.
  const auto victim = killed == recorded.killed.end() ? std::map<int, std::string>::const_iterator{}
                                                      : killed->second.find(steps[q]->pid);
  if (killed != recorded.killed.end() && victim != killed->second.end() &&
      (victim->second == "sh" || victim->second == "dash" || victim->second == "busybox" ||
       victim->second == "tovrel")) {
    add(note, "launch-killed", steps[q]->pid);
    return true;
  }
  add(note, "launch-started-nothing", steps[q]->pid);
  return true;
}

// Judges which check brought the companion back, and when, into the verdict.
launch_found judge_launch(const recording &recorded, const launch_expected &e, fault_verdict &v) {
  launch_found result;
  result.t0 = e.t0;
  const std::vector<const start_event *> starts =
      starts_within(recorded, e.instance, e.boot, e.window_start, e.done);
  // Where the fault's stamp is its end as the injector saw it, the new companion may have started
  // before that stamp: it counts from the moment the companion surely ran.
  const long long first = e.late_sighting ? e.alive : e.t0;
  const auto first_start = std::find_if(starts.begin(), starts.end(),
                                        [&](const start_event *s) { return s->at >= first; });
  const start_event *start = first_start == starts.end() ? nullptr : *first_start;
  if (start == nullptr) {
    add(v.note, "no-start");
    return result;
  }
  result.start = start;
  const std::vector<const step_event *> steps = steps_of(recorded, e.instance, e.boot);
  std::size_t k = steps.size();
  for (std::size_t at = steps.size(); at-- > 0;)
    if (steps[at]->launch && steps[at]->start >= e.window_start && steps[at]->start <= start->at) {
      k = at;
      break;
    }
  if (k == steps.size()) {
    add(v.note, "no-launch-stamped");
    return result;
  }
  const int launcher = steps[k]->watchdog;
  std::size_t c = k;
  while (c-- > 0)
    if (!steps[c]->launch && steps[c]->watchdog == launcher) break;
  if (c >= k || steps[c]->start < e.window_start) {
    add(v.note, "no-check-stamped");
    return result;
  }
  const step_event &check = *steps[c];
  if (e.mode == expectation::replaced && launcher == e.replaced_watchdog)
    add(v.note, "old-watchdog-launched");
  // Where the watchdog stays, it is the one that must have found the companion gone: a launch by
  // another, one that ran before the fault, shows nothing of it.
  if (e.mode != expectation::replaced && e.staying_watchdog != 0 && launcher != e.staying_watchdog)
    add(v.note, "other-watchdog-launched");
  // Every earlier check of the launcher that started once the companion could no longer be found,
  // or that found it gone and launched nothing, came late.
  long long previous = -1;
  for (std::size_t j = 0; j < c; ++j) {
    const step_event &step = *steps[j];
    if (step.watchdog != launcher) continue;
    if (step.launch) {
      previous = std::max(previous, launch_end(recorded, e.instance, step, check.start));
      continue;
    }
    if (step.end >= 0) previous = std::max(previous, step.end);
    if (step.start < e.window_start) continue;
    if (step.found == "absent" && launch_started_nothing(recorded, e, steps, j, v.note)) continue;
    std::size_t q = j + 1;
    while (q < c && steps[q]->watchdog != launcher) ++q;
    // A check that could start after the fault had the room to launch as well: the sleepers, full,
    // take nothing that comes free. Before it, while the companion still took every process that
    // came free, a check's shell could start and its pipeline and the launch after it could not.
    const bool unlaunched = step.found == "absent" && !steps[q]->launch && step.start >= e.t0;
    if (e.mode == expectation::replaced || step.start >= e.ready || unlaunched) ++v.late;
  }
  // While the table was full, no check could start: the watchdog's next cycle begins at the latest
  // as the sleepers have ended, and no later than the launching check's fork.
  if (e.mode == expectation::held) {
    const long long forked = check.forked >= 0 ? check.forked : check.start;
    previous = std::max(previous, std::min(e.ready, forked));
  }
  if (previous < 0) {
    if (launcher == e.watchdog_after && e.watchdog_after_start >= 0) {
      previous = e.watchdog_after_start;
      add(v.note, "from-watchdog-start");
    } else {
      add(v.note, "watchdog-start-unknown");
      return result;
    }
  }
  const step_event &launch = *steps[k];
  const long long check_end = check.end >= 0 ? check.end : check.start;
  if (e.late_sighting && check.start < e.t0) {
    add(v.note, "seen-late", e.t0 - check.start);
    result.t0 = check.start;
  }
  if (check_end < e.alive) {
    add(v.note, "launched-before-fault");
    v.duplicate = true;
  }
  v.check_took = check_end - check.start;
  v.gap = check.start - previous;
  // The period, the two lines written between, each within its deadline, the check's own time from
  // its fork to its stamp, and whatever the board made the control late by meanwhile, once for
  // each of the watchdog's steps there that the board could prolong.
  v.gap_allowed = period_ms + 2 * line_deadline_ms + own_time(recorded, e.boot, check, previous) +
                  waits_before_check * control_lateness(recorded, e.boot, previous, check.start);
  if (*v.gap > *v.gap_allowed) add(v.note, "slow-check", *v.gap - *v.gap_allowed);
  if (start->others > 0) {
    add(v.note, "beside", start->others);
    v.duplicate = true;
  }
  // A check whose pipeline could not be started has no end stamped to time its launch from.
  if (check.end < 0) {
    add(v.note, "check-without-end");
    return result;
  }
  v.launch_delay = launch.start - check_end;
  // From the check's end: one line within its deadline, the launch's own time, and the lateness
  // once for each of the watchdog's steps there.
  v.launch_allowed =
      line_deadline_ms + own_time(recorded, e.boot, launch, check_end) +
      waits_before_launch * control_lateness(recorded, e.boot, check_end, launch.start);
  if (*v.launch_delay > *v.launch_allowed)
    add(v.note, "slow-launch", *v.launch_delay - *v.launch_allowed);
  v.bound = previous + *v.gap_allowed + (check_end - check.start) + *v.launch_allowed +
            (start->at - launch.start) - result.t0;
  return result;
}

const coda_record *coda_of(const recording &recorded, const fault_record &fault) {
  const auto coda = std::find_if(recorded.codas.begin(), recorded.codas.end(), [&](const auto &c) {
    return c.number == fault.number && c.instance == fault.instance;
  });
  return coda == recorded.codas.end() ? nullptr : &*coda;
}

bool victim_killed(const recording &recorded, const fault_record &fault) {
  const auto killed = recorded.killed.find(fault.boot);
  if (killed == recorded.killed.end()) return false;
  return std::any_of(fault.victims.begin(), fault.victims.end(), [&](int pid) {
    const auto victim = killed->second.find(pid);
    return victim != killed->second.end() && victim->second == "tovrel";
  });
}

// A check that ran while the companion was stopped, and found it.
bool check_while_stopped(const recording &recorded, const fault_record &fault) {
  const std::vector<const step_event *> steps = steps_of(recorded, fault.instance, fault.boot);
  return std::any_of(steps.begin(), steps.end(), [&](const step_event *step) {
    return !step->launch && step->start >= fault.t0 && step->start <= fault.ready &&
           step->found.rfind("found:", 0) == 0;
  });
}

// What the records must show of a fault for it to count as made.
void verify_made(const recording &recorded, const fault_record &fault, fault_verdict &v) {
  if (fault.kind == "stop" && !check_while_stopped(recorded, fault)) add(v.note, "stop-unseen");
  if (fault.kind == "oom" && !victim_killed(recorded, fault)) add(v.note, "oom-unseen");
  const auto halts = recorded.halts.find(fault.t0_boot);
  const bool halted =
      halts != recorded.halts.end() && std::any_of(halts->second.begin(), halts->second.end(),
                                                   [&](long long at) { return at >= fault.t0; });
  if (fault.kind == "reset" && (fault.boot == fault.t0_boot || halted)) add(v.note, "reset-unseen");
  if (fault.kind == "reboot" && (fault.boot == fault.t0_boot || !halted)) add(v.note, "no-halt");
}

// The time from a reboot's fault to the end of the old boot, which the new boot's clock lacks.
long long down_before_boot(const recording &recorded, const fault_record &fault, fault_verdict &v) {
  if (fault.boot == fault.t0_boot) return 0;
  const auto halts = recorded.halts.find(fault.t0_boot);
  if (fault.kind == "reboot" && halts != recorded.halts.end()) {
    const auto halt = std::find_if(halts->second.begin(), halts->second.end(),
                                   [&](long long at) { return at >= fault.t0; });
    if (halt != halts->second.end()) {
      add(v.note, "down", *halt - fault.t0);
      return *halt - fault.t0;
    }
  }
  add(v.note, "down-unknown");
  return 0;
}

// Whether a fault planned after this one for its instance asks its watchdog for a launch, which a
// watchdog that never launches again would fail.
bool launch_asked_later(board which, const std::vector<planned_fault> &plan,
                        const fault_record &fault) {
  return std::any_of(plan.begin(), plan.end(), [&](const planned_fault &later) {
    return later.instance == fault.instance && later.number > fault.number &&
           expected(which, later.kind) != expectation::none;
  });
}

fault_verdict judge_fault(board which, const std::vector<planned_fault> &plan,
                          const recording &recorded, const fault_record &fault) {
  fault_verdict v;
  v.fault = &fault;
  v.note = fault.note;
  verify_made(recorded, fault, v);
  const expectation mode = expected(which, fault.kind);
  const bool one_boot = fault.boot == fault.t0_boot;
  const long long window_start = one_boot ? fault.from : 0;
  std::size_t expected_starts = 1;
  bool coda_unanswered = false;
  if (mode == expectation::none) {
    v.start_expected = false;
    const coda_record *coda = coda_of(recorded, fault);
    if (coda == nullptr) {
      // A later fault of the instance proves the launch where this one has no kill after it.
      add(v.note, launch_asked_later(which, plan, fault) ? "launch-asked-later" : "no-coda");
      expected_starts = 0;
    } else {
      // No launch until the kill that follows the fault; then the next check's.
      if (!starts_within(recorded, fault.instance, fault.boot, window_start, coda->t0).empty())
        add(v.note, "started-before-coda");
      fault_verdict coda_verdict;
      const launch_expected e{fault.instance,
                              fault.boot,
                              window_start,
                              coda->ready,
                              coda->t0,
                              fault.done,
                              expectation::next,
                              0,
                              fault.watchdog_after,
                              fault.watchdog_after,
                              fault.watchdog_after_start,
                              coda->t0,
                              false};
      const launch_found found = judge_launch(recorded, e, coda_verdict);
      coda_unanswered = found.start == nullptr;
      v.late = coda_verdict.late;
      v.gap = coda_verdict.gap;
      v.gap_allowed = coda_verdict.gap_allowed;
      v.launch_delay = coda_verdict.launch_delay;
      v.launch_allowed = coda_verdict.launch_allowed;
      v.check_took = coda_verdict.check_took;
      v.duplicate = coda_verdict.duplicate;
      if (found.start != nullptr) add(v.note, "coda-recovery", found.start->at - coda->t0);
      if (!coda_verdict.note.empty()) v.note += "coda:" + coda_verdict.note;
    }
  } else {
    // An OOM kill may take the watchdog too, whose successor then launches.
    const bool replaced_by_oom = fault.note.find("watchdog-oom-killed") != std::string::npos;
    const int staying =
        mode == expectation::replaced || replaced_by_oom || !one_boot ? 0 : fault.watchdog_before;
    const launch_expected e{fault.instance,
                            fault.boot,
                            window_start,
                            one_boot ? fault.ready : 0,
                            one_boot ? fault.alive : 0,
                            fault.done,
                            mode,
                            one_boot ? fault.watchdog_before : 0,
                            staying,
                            fault.watchdog_after,
                            fault.watchdog_after_start,
                            one_boot ? fault.t0 : 0,
                            fault.kind == "oom"};
    const launch_found found = judge_launch(recorded, e, v);
    if (found.start != nullptr) {
      const long long down = down_before_boot(recorded, fault, v);
      v.recovery = found.start->at - found.t0 + down;
      if (v.bound) *v.bound += down;
    }
  }
  // A watchdog of a burst that lived to its first check started a companion, which went with it at
  // the next kill: a burst's starts count from its last kill.
  const long long counted_from = fault.kind == "burst" && one_boot ? fault.t0 : window_start;
  const std::size_t starts =
      starts_within(recorded, fault.instance, fault.boot, counted_from, fault.done).size();
  if (starts > expected_starts) {
    add(v.note, "starts", static_cast<long long>(starts));
    v.duplicate = true;
  }
  if (v.note.find("started-before-coda") != std::string::npos) v.duplicate = true;
  // The injector's own count of the companions once the fault was over.
  const std::size_t counted = v.note.find("companions:");
  if (counted != std::string::npos && v.note.compare(counted, 13, "companions:0;") != 0)
    v.duplicate = true;
  const bool overdue = (v.start_expected && !v.recovery) || coda_unanswered || v.late > 0 ||
                       v.note.find("slow-") != std::string::npos;
  v.violation = overdue || unmade(v.note) || unseen(v.note);
  return v;
}

// Starts between a fault's end and the instance's next fault came from no fault, while the
// companion ran: each is a duplicate of the fault before.
void judge_starts_between(const recording &recorded, std::vector<fault_verdict> &verdicts) {
  for (std::size_t f = 0; f < verdicts.size(); ++f) {
    const fault_record &fault = *verdicts[f].fault;
    long long until = -1;
    for (std::size_t g = f + 1; g < verdicts.size(); ++g) {
      const fault_record &later = *verdicts[g].fault;
      if (later.instance != fault.instance) continue;
      if (later.boot == fault.boot && later.t0_boot == fault.boot) until = later.from;
      break;
    }
    const auto end = recorded.ends.find({fault.instance, fault.boot});
    if (until < 0 && end != recorded.ends.end()) until = end->second;
    if (until < 0) continue;
    const std::size_t late =
        starts_within(recorded, fault.instance, fault.boot, fault.done + 1, until - 1).size();
    if (late > 0) {
      add(verdicts[f].note, "late-starts", static_cast<long long>(late));
      verdicts[f].duplicate = true;
    }
  }
}

// Descriptors and threads leak where they exceed the watchdog's first sample in two samples
// running; memory, for processes with 6 samples or more, where the least of the last third exceeds
// the largest of the middle third and it rose at two samples or more after the first third. A
// zombie child in any sample is a leak at once.
void judge_samples(const recording &recorded, board_verdict &verdict) {
  std::map<int, fault_verdict *> by_number;
  for (fault_verdict &v : verdict.faults) by_number[v.fault->number] = &v;
  auto mark = [&](int number, const std::string &what) {
    const auto fault = by_number.find(number);
    if (fault == by_number.end()) {
      verdict.problems.push_back("a sample names fault " + std::to_string(number) +
                                 ", which was not reported");
      return;
    }
    fault->second->leak = true;
    add(fault->second->note, what);
  };
  std::map<std::tuple<std::string, int, int>, std::vector<const sample_record *>> processes;
  for (const sample_record &sample : recorded.samples)
    processes[{sample.boot, sample.instance, sample.watchdog}].push_back(&sample);
  static const char *const names[] = {"fds", "threads", "rss", "anon"};
  for (const auto &[key, samples] : processes) {
    ++verdict.processes;
    bool over_before[2] = {false, false};
    for (const sample_record *sample : samples) {
      for (int m = 0; m < 2; ++m) {
        const bool over = sample->values[m] > samples.front()->values[m];
        if (over && over_before[m])
          mark(sample->fault, std::string(names[m]) + ":" +
                                  std::to_string(samples.front()->values[m]) + ">" +
                                  std::to_string(sample->values[m]));
        over_before[m] = over;
      }
      if (sample->values[4] > 0)
        mark(sample->fault, "zombies:" + std::to_string(sample->values[4]));
    }
    const std::size_t count = samples.size();
    if (count < 6) continue;
    ++verdict.judged_processes;
    const std::size_t third = count / 3;
    for (int m = 2; m < 4; ++m) {
      long long early = samples[third]->values[m];
      for (std::size_t k = third; k < count - third; ++k)
        early = std::max(early, samples[k]->values[m]);
      long long latest = samples.back()->values[m];
      for (std::size_t k = count - third; k < count; ++k)
        latest = std::min(latest, samples[k]->values[m]);
      int rises = 0;
      long long most = samples.front()->values[m];
      for (std::size_t k = 1; k < count; ++k)
        if (samples[k]->values[m] > most) {
          most = samples[k]->values[m];
          rises += k > third ? 1 : 0;
        }
      if (latest > early && rises >= 2)
        mark(samples.back()->fault,
             std::string(names[m]) + ":" + std::to_string(early) + ">" + std::to_string(latest));
    }
  }
}

constexpr int minimum_median_samples = 3;

std::optional<long long> median(std::vector<long long> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// How long the watchdog's output had no room within [from, to]: a line written then waited for the
// log's reader, as long as that, up to its deadline.
long long output_full_for(const recording &recorded, int instance, const step_event &step,
                          long long from, long long to) {
  const auto spells = recorded.full_outputs.find(instance);
  if (spells == recorded.full_outputs.end() || to <= from) return 0;
  long long full = 0;
  for (const output_spell &s : spells->second)
    if (s.boot == step.boot && s.watchdog == step.watchdog)
      full += std::max(0LL, std::min(s.end, to) - std::max(s.start, from));
  return std::min(full, line_deadline_ms);
}

// What the watchdog's lines in a step from FROM to TO waited for a reader that was behind, as the
// board's watch on the outputs saw it: its line just after FROM, the check's end, and for a period
// its line just before TO, the next check's start.
long long lines_waited(const recording &recorded, int instance, const step_event &step,
                       long long from, long long to, bool period) {
  // Never beyond the step itself: a launch may follow its check's line at once.
  long long waited =
      output_full_for(recorded, instance, step, from, std::min(from + line_deadline_ms, to));
  if (period)
    waited += output_full_for(recorded, instance, step,
                              std::max(from + line_deadline_ms, to - line_deadline_ms), to);
  return waited;
}

// The watchdogs' steps that the design times, against the control's like steps: from a check that
// found the companion to the next check (the period, two lines, a spawn), and from a check that
// found none to its launch (a line and a spawn). What their lines waited for the log's reader is
// taken off on both sides, up to the lines' deadlines: a companion's flood fills the stream it
// shares with its watchdog, and nobody floods the control's.
void judge_medians(const recording &recorded, board_verdict &verdict) {
  std::vector<long long> periods;
  std::vector<long long> launches;
  int periods_credited = 0;
  int launches_credited = 0;
  for (const auto &[instance, steps] : recorded.steps) {
    std::map<std::pair<std::string, int>, const step_event *> last;
    for (const step_event &step : steps) {
      const auto key = std::make_pair(step.boot, step.watchdog);
      const step_event *before = last.contains(key) ? last[key] : nullptr;
      last[key] = &step;
      if (before == nullptr || before->launch || before->end < 0) continue;
      const bool period = !step.launch && before->found.rfind("found:", 0) == 0;
      const bool launch = step.launch && before->found == "absent";
      if (!period && !launch) continue;
      const long long waited =
          lines_waited(recorded, instance, step, before->end, step.start, period);
      if (waited > 0) ++(period ? periods_credited : launches_credited);
      if (period) periods.push_back(step.start - before->end - period_ms - waited);
      if (launch) launches.push_back(step.start - before->end - waited);
    }
  }
  std::vector<long long> control_periods;
  std::vector<long long> control_launches;
  for (const auto &[boot, controls] : recorded.controls)
    for (const auto &[name, stamps] : controls) {
      for (std::size_t i = 1; i < stamps.shells.size(); ++i)
        control_periods.push_back(
            stamps.shells[i].at - stamps.shells[i - 1].at - control_interval_ms -
            control_line_time(stamps, stamps.shells[i - 1].at, stamps.shells[i].at));
      std::size_t shell = 0;
      for (const control_line &line : stamps.wakes) {
        while (shell < stamps.shells.size() && stamps.shells[shell].at < line.woke) ++shell;
        if (shell < stamps.shells.size())
          control_launches.push_back(stamps.shells[shell].at - line.woke -
                                     control_line_time(stamps, line.woke, stamps.shells[shell].at));
      }
    }
  const auto compare = [&](const std::string &what, const std::vector<long long> &watchdogs,
                           const std::vector<long long> &control, int credited) {
    median_verdict m{
        what,  median(watchdogs), median(control), static_cast<int>(watchdogs.size()), credited,
        false, median_margin_ms};
    if (m.watchdogs && !m.control) {
      m.failed = true;
      verdict.problems.push_back("no control stamps to judge the " + what + " against");
    }
    if (m.watchdogs && m.control && *m.watchdogs > *m.control + m.allowed) m.failed = true;
    // A median of a step or two says nothing of what is always there.
    if (m.samples < minimum_median_samples) {
      m.failed = true;
      verdict.problems.push_back("too few steps to judge the watchdogs' median " + what + ": " +
                                 std::to_string(m.samples));
    }
    verdict.medians.push_back(m);
  };
  compare("period beyond 5 s", periods, control_periods, periods_credited);
  compare("launch after a check", launches, control_launches, launches_credited);
}

// Every fault reported once, as the schedule has it, in the order of its instance's faults.
void judge_plan(const std::vector<planned_fault> &plan, const recording &recorded,
                board_verdict &verdict) {
  std::map<int, const planned_fault *> planned;
  for (const planned_fault &fault : plan) planned[fault.number] = &fault;
  std::set<int> reported;
  std::map<int, const fault_record *> last_of_instance;
  for (const fault_record &fault : recorded.faults) {
    const std::string which = "fault " + std::to_string(fault.number);
    const auto plan_entry = planned.find(fault.number);
    if (plan_entry == planned.end()) {
      verdict.problems.push_back(which + " was not drawn");
    } else if (plan_entry->second->instance != fault.instance ||
               plan_entry->second->kind != fault.kind) {
      verdict.problems.push_back(which + " was drawn for instance " +
                                 std::to_string(plan_entry->second->instance) + " as " +
                                 plan_entry->second->kind + ", reported for " +
                                 std::to_string(fault.instance) + " as " + fault.kind);
    }
    if (!reported.insert(fault.number).second)
      verdict.problems.push_back(which + " reported twice");
    const fault_record *before = last_of_instance[fault.instance];
    if (before != nullptr && before->boot == fault.t0_boot && before->done > fault.from)
      verdict.problems.push_back(which + " began before the fault before it had ended");
    last_of_instance[fault.instance] = &fault;
  }
  for (const planned_fault &fault : plan)
    if (!reported.contains(fault.number))
      verdict.problems.push_back("fault " + std::to_string(fault.number) + " was not reported");
}

}  // namespace

board_verdict judge_board(board which, const std::vector<planned_fault> &plan,
                          const recording &recorded) {
  board_verdict verdict;
  for (const std::string &line : recorded.unreadable)
    verdict.problems.push_back("unreadable: " + line);
  if (recorded.result != "pass") verdict.problems.push_back("the board did not pass its steps");
  judge_plan(plan, recorded, verdict);
  for (const fault_record &fault : recorded.faults)
    verdict.faults.push_back(judge_fault(which, plan, recorded, fault));
  judge_starts_between(recorded, verdict.faults);
  if (recorded.samples.empty()) verdict.problems.push_back("no sample of any watchdog");
  // A companion that started beside another is a duplicate wherever it came, in a fault or not.
  for (const auto &[instance, starts] : recorded.starts)
    for (const start_event &start : starts)
      if (start.others > 0)
        verdict.problems.push_back("instance " + std::to_string(instance) +
                                   ": a companion started at " + std::to_string(start.at) +
                                   " beside " + std::to_string(start.others) + " other");
  judge_samples(recorded, verdict);
  judge_medians(recorded, verdict);
  // Each watchdog's steps in the order in which they were made.
  for (const auto &[instance, steps] : recorded.steps) {
    std::map<std::pair<std::string, int>, long long> last;
    for (const step_event &step : steps) {
      const auto key = std::make_pair(step.boot, step.watchdog);
      const long long at = step.launch || step.end < 0 ? step.start : step.end;
      if (last.contains(key) && at < last[key])
        verdict.problems.push_back("instance " + std::to_string(instance) +
                                   ": stamps out of order at " + std::to_string(at));
      last[key] = std::max(last[key], at);
    }
  }
  for (const fault_record &fault : recorded.faults)
    if (fault.kind == "reboot") {
      const auto halts = recorded.halts.find(fault.t0_boot);
      if (halts != recorded.halts.end())
        for (const long long at : halts->second)
          if (at < fault.t0)
            verdict.problems.push_back("a halt stamped before its reboot, fault " +
                                       std::to_string(fault.number));
    }
  return verdict;
}

}  // namespace judge
