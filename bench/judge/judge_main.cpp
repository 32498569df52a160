// The fault campaign's verdict (bench/chaos): judges what each board recorded against the faults
// planned for it, and prints the report.
//   chaos-judge --seed N [--csv FILE] BOARD PLAN REPORT [BOARD PLAN REPORT]
// BOARD is busybox or debian; PLAN holds a line "NUMBER INSTANCE KIND ..." for every fault planned
// on it, REPORT what its report console received. Ends with the line "N faults, V violations, D
// duplicates, L leaks" and exits 1 on any of them, or on anything else that fails the run: a line
// that cannot be read, a fault planned and not reported or reported otherwise, a board that did
// not pass its steps, no sample, a watchdog's median beyond the control's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "judge.h"

namespace {

// One board's results as the report prints them. The problems list starts with files main could
// not open, then takes a copy of the verdict's own problems, so the closing loop needs to read
// only this list. The fault verdicts inside point into a recording held elsewhere, not into this
// struct.
struct board_run {
  std::string name;
  judge::board_verdict verdict;
  std::vector<std::string> problems;
};

// Returns false only where the file cannot be opened. A line counts when its first three words
// read as number, instance and kind; a blank line adds nothing, and words after the kind are
// ignored, so "12 3 stop x" plans fault 12 of instance 3 as a stop.
bool read_plan(const std::string &path, std::vector<judge::planned_fault> &plan) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    judge::planned_fault fault{};
    if (words >> fault.number >> fault.instance >> fault.kind) plan.push_back(fault);
  }
  return true;
}

// Milliseconds as seconds with two decimals, 5250 giving "5.25", and "-" for no value. Even the
// largest long long needs about 20 characters here, so the buffer cannot cut a number short.
std::string seconds(std::optional<long long> ms) {
  if (!ms) return "-";
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.2f", static_cast<double>(*ms) / 1000);
  return text;
}

std::string or_dash(std::optional<long long> value) { return value ? std::to_string(*value) : "-"; }

void write_csv(std::ostream &csv, const std::string &seed, const std::vector<board_run> &runs) {
  csv << "board,seed,fault,instance,kind,stamp_ms,recovery_ms,bound_ms,late_checks,check_ms,gap_ms,"
         "gap_allowed_ms,launch_ms,launch_allowed_ms,violation,duplicate,leak,note\n";
  for (const board_run &run : runs)
    for (const judge::fault_verdict &v : run.verdict.faults) {
      // judge_fault sets this pointer for every verdict, so it is not tested for null; it holds
      // only while the board's recording lives.
      const judge::fault_record &f = *v.fault;
      // Where no start is expected, recovery and bound stay "-", while the late count, gap and
      // launch columns may still hold values, taken from the kill that followed the fault. The
      // flags print as 1 or 0.
      csv << run.name << ',' << seed << ',' << f.number << ',' << f.instance << ',' << f.kind << ','
          << f.t0 << ',' << (v.start_expected ? or_dash(v.recovery) : "-") << ','
          << (v.start_expected ? or_dash(v.bound) : "-") << ',' << v.late << ','
          << or_dash(v.check_took) << ',' << or_dash(v.gap) << ',' << or_dash(v.gap_allowed) << ','
          << or_dash(v.launch_delay) << ',' << or_dash(v.launch_allowed) << ',' << v.violation
          << ',' << v.duplicate << ',' << v.leak << ',' << (v.note.empty() ? "-" : v.note) << '\n';
    }
}

// Totals for one line of the table. The two lists can differ in length, since a recovery may be
// known where no bound could be worked out; margin stays unset until one fault has both.
struct row {
  int count = 0, late = 0, slow = 0, violations = 0, duplicates = 0, leaks = 0;
  std::vector<long long> recoveries, bounds;
  std::optional<long long> margin;
};

// The value nearest to a fraction between 0 and 1 of the sorted list, without interpolation: of
// four values, 0.5 gives lround(1.5) = 2, the third. The list is taken by value, so sorting leaves
// the caller's order alone.
std::optional<long long> at_fraction(std::vector<long long> values, double fraction) {
  // Must come before the size() - 1 below, which would wrap round on an empty list.
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto at =
      static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
  return values[at];
}

void add_to(row &r, const judge::fault_verdict &v) {
  ++r.count;
  r.late += v.late;
  // Matches both "slow-check" and "slow-launch", and counts a fault once even if its note holds
  // both.
  r.slow += v.note.find("slow-") != std::string::npos ? 1 : 0;
  r.violations += v.violation;
  r.duplicates += v.duplicate;
  r.leaks += v.leak;
  // A fault that expects no start still counts in the totals above, but must not enter the
  // recovery and bound columns.
  if (!v.start_expected) return;
  if (v.recovery) r.recoveries.push_back(*v.recovery);
  if (v.bound) r.bounds.push_back(*v.bound);
  // Keeps the least margin: a bound of 7000 and a recovery of 6200 give 800, which a later 300
  // replaces. It goes negative where a recovery outlasted its bound.
  if (v.recovery && v.bound && (!r.margin || *v.bound - *v.recovery < *r.margin))
    r.margin = *v.bound - *v.recovery;
}

void print_table(const std::vector<board_run> &runs) {
  std::printf("%-8s %-9s %5s %7s %7s %7s %7s %7s %7s %5s %5s %10s %10s %5s\n", "board", "kind",
              "count", "min", "median", "p99", "max", "bound", "margin", "late", "slow",
              "violations", "duplicates", "leaks");
  for (const board_run &run : runs) {
    std::map<std::string, row> rows;
    for (const judge::fault_verdict &v : run.verdict.faults) {
      // Each fault is added twice, to the total and to its kind. The map sorts by name, and "("
      // comes before letters, so the total is printed ahead of the kinds.
      add_to(rows["(all)"], v);
      add_to(rows[v.fault->kind], v);
    }
    for (const auto &[kind, r] : rows) {
      // With 50 recoveries or fewer the 99th percentile would simply be the maximum; at 100 it
      // picks index 98 of 0 to 99.
      const bool enough = r.recoveries.size() >= 100;
      std::printf("%-8s %-9s %5d %7s %7s %7s %7s %7s %7s %5d %5d %10d %10d %5d\n", run.name.c_str(),
                  kind.c_str(), r.count, seconds(at_fraction(r.recoveries, 0)).c_str(),
                  seconds(at_fraction(r.recoveries, 0.5)).c_str(),
                  enough ? seconds(at_fraction(r.recoveries, 0.99)).c_str() : "-",
                  seconds(at_fraction(r.recoveries, 1)).c_str(),
                  seconds(at_fraction(r.bounds, 0.5)).c_str(), seconds(r.margin).c_str(), r.late,
                  r.slow, r.violations, r.duplicates, r.leaks);
    }
  }
  std::printf(
      "(recoveries in seconds, from the fault's stamp to the companion's next start on the "
      "board's\nCLOCK_BOOTTIME; \"-\" where no start is expected. \"late\" counts checks that "
      "started once the\ncompanion was gone and did not bring it back; \"slow\" the faults whose "
      "launching check came\nlater after the watchdog's step before it than the period, two "
      "lines and the control's\nlateness then allow, or whose launch came later after it than a "
      "line and that lateness allow.\nA fault's bound sums those allowances with what its "
      "check, launch and start took; \"bound\" is\nthe kind's median, \"margin\" the least of "
      "bound minus recovery)\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::string seed = "-";
  std::string csv_path;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // An option given last, without its value, falls through to the operands, where it upsets the
    // count of three per board. The seed is kept as text, as it is only copied into the CSV.
    if (argument == "--seed" && i + 1 < argc) {
      seed = argv[++i];
    } else if (argument == "--csv" && i + 1 < argc) {
      csv_path = argv[++i];
    } else {
      operands.push_back(argument);
    }
  }
  if (operands.empty() || operands.size() % 3 != 0) {
    std::cerr << "usage: chaos-judge --seed N [--csv FILE] BOARD PLAN REPORT [BOARD PLAN REPORT]\n";
    return 2;
  }
  // Each verdict points into its recording, which must outlive it.
  std::list<judge::recording> recordings;
  std::vector<board_run> runs;
  for (std::size_t at = 0; at < operands.size(); at += 3) {
    board_run run;
    run.name = operands[at];
    if (run.name != "busybox" && run.name != "debian") {
      std::cerr << "chaos-judge: no board " << run.name << '\n';
      return 2;
    }
    std::vector<judge::planned_fault> plan;
    // A missing plan or report does not stop the run: it is noted, and judging goes on with an
    // empty plan or recording, so that the other board still gets its verdict.
    if (!read_plan(operands[at + 1], plan)) run.problems.push_back("no plan " + operands[at + 1]);
    std::ifstream report(operands[at + 2]);
    if (!report) run.problems.push_back("no report " + operands[at + 2]);
    // Adding to a list never moves the elements already there, so earlier verdicts keep valid
    // pointers as further boards are read.
    const judge::recording &recorded = recordings.emplace_back(judge::read_report(report));
    run.verdict = judge::judge_board(
        run.name == "busybox" ? judge::board::busybox : judge::board::debian, plan, recorded);
    for (const std::string &problem : run.verdict.problems) run.problems.push_back(problem);
    runs.push_back(std::move(run));
  }
  for (const board_run &run : runs) {
    std::printf(
        "board %s: memory judged for %d of %d watchdog processes (those with 6 samples or "
        "more); descriptors, threads and zombies for all\n",
        run.name.c_str(), run.verdict.judged_processes, run.verdict.processes);
    for (const judge::median_verdict &m : run.verdict.medians)
      std::printf(
          "board %s: median %s: watchdogs %s ms of %d (%d with their output full), "
          "control %s ms, %lld ms more allowed: %s\n",
          run.name.c_str(), m.what.c_str(), or_dash(m.watchdogs).c_str(), m.samples, m.credited,
          or_dash(m.control).c_str(), m.allowed, m.failed ? "FAILED" : "passed");
  }
  if (!csv_path.empty()) {
    std::ofstream csv(csv_path);
    write_csv(csv, seed, runs);
    // One test covers both opening and writing, because a stream that failed to open stays failed
    // through the writes.
    if (!csv) {
      std::cerr << "chaos-judge: cannot write " << csv_path << '\n';
      return 2;
    }
  }
  std::printf("\n");
  print_table(runs);
  // Each fault and problem that fails the run, last, where a log that keeps only the end of the
  // output still shows why.
  int faults = 0;
  int violations = 0;
  int duplicates = 0;
  int leaks = 0;
  // Set by failed medians and by problems, which have no count of their own in the last line.
  bool failed = false;
  for (const board_run &run : runs) {
    for (const judge::fault_verdict &v : run.verdict.faults) {
      ++faults;
      // A fault may add to several counts, yet its line below is printed once.
      violations += v.violation;
      duplicates += v.duplicate;
      leaks += v.leak;
      if (v.violation || v.duplicate || v.leak)
        std::printf(
            "failed: board %s fault %d instance %d %s: recovery %s ms, bound %s ms, late "
            "%d, note %s\n",
            run.name.c_str(), v.fault->number, v.fault->instance, v.fault->kind.c_str(),
            or_dash(v.recovery).c_str(), or_dash(v.bound).c_str(), v.late,
            v.note.empty() ? "-" : v.note.c_str());
    }
    for (const judge::median_verdict &m : run.verdict.medians)
      if (m.failed) {
        failed = true;
        std::printf(
            "failed: board %s: the watchdogs' median %s, %s ms, exceeds the control's, %s "
            "ms, by more than %lld ms\n",
            run.name.c_str(), m.what.c_str(), or_dash(m.watchdogs).c_str(),
            or_dash(m.control).c_str(), m.allowed);
      }
    for (const std::string &problem : run.problems) {
      failed = true;
      std::printf("failed: board %s: %s\n", run.name.c_str(), problem.c_str());
    }
  }
  std::printf("%d faults, %d violations, %d duplicates, %d leaks%s\n", faults, violations,
              duplicates, leaks, failed ? ", and failed: see the lines above" : "");
  // The sum and the flag are tested together: either gives 1, while 2 is kept for bad usage, an
  // unknown board or a CSV that could not be written.
  return violations + duplicates + leaks > 0 || failed ? 1 : 0;
}
