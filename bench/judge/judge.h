// The fault campaign's judge: reads what a board recorded (its checks, launches and companion
// starts, its faults as the injector made them, the control's stamps, the watchdogs' samples) and
// gives each fault and the whole run a verdict. Time is judged against the control, processes in
// the watchdogs' standing that sleep and spawn a shell as a watchdog does: what the board made the
// control late by at a moment is what it may have made a watchdog late by then, and nothing more.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace judge {

// The design's own times, in ms: the watchdog's period, and what one line it writes may wait for a
// stalled reader before it is dropped.
constexpr long long period_ms = 5000;
constexpr long long line_deadline_ms = 500;
// The control's sleep between two of its shells.
constexpr long long control_interval_ms = 500;
// How far a watchdog's median may exceed the control's before the run fails: a systematic delay
// (a longer period, a wait before each launch) shows there however load comes and goes. What the
// lines of either waited for the log's reader is taken off both, as their stamps and the board's
// watch on the outputs show it.
constexpr long long median_margin_ms = 250;

enum class board { busybox, debian };

struct planned_fault {
  int number;
  int instance;
  std::string kind;
};

// A check or a launch of a watchdog, as the board's shell stamped it, in the order of its file:
// a check is written as it ends, a launch as it starts.
struct step_event {
  bool launch;
  long long start;
  long long end;  // a check's end; -1 where its pipeline could not be started, or for a launch
  int watchdog;
  long long forked;   // -1 where the kernel's start time could not be read
  int pid;            // a launch's shell
  std::string found;  // a check's: "absent", "found:PID", "found:?" or "-"
  std::string boot;
};

// A spell in which a watchdog's output had no room for a line, as the board's watch on the outputs
// saw it: a line written then waited for the log's reader, up to its deadline.
struct output_spell {
  long long start;
  long long end;
  int watchdog;
  std::string boot;
};

struct start_event {
  long long at;
  int pid;
  int others;
  std::string boot;
};

struct fault_record {
  int number = 0;
  int instance = 0;
  std::string kind;
  std::string boot;
  std::string t0_boot;  // differs from `boot` where the fault ended a boot: T0 and FROM are the old
                        // boot's, READY and ALIVE the new one's
  long long t0 = 0;
  long long ready = 0;
  long long alive = 0;
  long long from = 0;
  long long done = 0;
  int watchdog_before = 0;
  int watchdog_after = 0;  // 0: none ran after it
  long long watchdog_after_start = -1;
  std::vector<int> victims;
  std::string note;
};

// A kill made after a fault whose kind calls for no launch, so that the watchdog must still prove
// that it launches.
struct coda_record {
  int number;
  int instance;
  std::string boot;
  long long t0;
  long long ready;
};

struct sample_record {
  int fault;
  int instance;
  int watchdog;
  long long values[5];  // descriptors, threads, resident kB, anonymous kB, zombies
  std::string boot;
};

struct control_shell {
  long long at;      // its stamp
  long long forked;  // its fork, as the kernel keeps it; -1 where it could not be read
};

// One of the control's lines: from its wake to the line's end, written or dropped.
struct control_line {
  long long woke;
  long long wrote;  // -1 until its end is read; a control that recorded none never waits for one
};

// One control process's stamps: a control started again begins a record of its own, so that the
// time it was down never counts as a step of its.
struct control_stamps {
  std::vector<control_shell> shells;  // each shell, in the order of the file
  std::vector<control_line> wakes;
  long long forked = -1;
};

// Everything one board recorded, by instance and boot.
struct recording {
  std::map<int, std::vector<step_event>> steps;
  std::map<int, std::vector<start_event>> starts;
  std::map<int, std::vector<output_spell>> full_outputs;
  // By boot, then control process ("c1", "c1+1" for the control started again, ...).
  std::map<std::string, std::map<std::string, control_stamps>> controls;
  std::map<std::pair<std::string, std::string>, int> control_starts;  // by boot and control
  std::vector<fault_record> faults;
  std::vector<coda_record> codas;
  std::vector<sample_record> samples;
  std::map<std::string, std::vector<long long>> halts;       // the end of each boot that shut down
  std::map<std::string, std::map<int, std::string>> killed;  // the OOM killer's victims by boot
  std::map<std::pair<int, std::string>, long long> ends;  // each instance's last moment judged, by
                                                          // boot
  std::string result;                                     // the last BOARD-RESULT's word
  std::vector<std::string> unreadable;                    // lines that could not be read
};

// Reads a board's report: every line with a record's tag must be whole and well formed, or it is
// kept in `unreadable`; lines without one are the scenario's own and are left alone.
recording read_report(std::istream &report);

struct fault_verdict {
  const fault_record *fault = nullptr;
  std::optional<long long> recovery;  // none where no start came, or none was expected
  bool start_expected = true;
  std::optional<long long> bound;
  int late = 0;
  std::optional<long long> check_took;
  std::optional<long long> gap;  // from the watchdog's step before to its launching check
  std::optional<long long> gap_allowed;
  std::optional<long long> launch_delay;  // from the end of that check to its launch
  std::optional<long long> launch_allowed;
  bool violation = false;
  bool duplicate = false;
  bool leak = false;
  std::string note;
};

struct median_verdict {
  std::string what;
  std::optional<long long> watchdogs;
  std::optional<long long> control;
  int samples = 0;
  int credited = 0;  // the watchdogs' steps whose lines waited while their output had no room
  bool failed = false;
  long long allowed = 0;  // how far beyond the control's
};

struct board_verdict {
  std::vector<fault_verdict> faults;
  std::vector<median_verdict> medians;
  std::vector<std::string> problems;  // what fails the run besides its faults
  int judged_processes = 0;
  int processes = 0;
};

board_verdict judge_board(board which, const std::vector<planned_fault> &plan,
                          const recording &recorded);

// The largest lateness that the board imposed on the control within [from, to], in ms, leaving out
// what its lines waited for the log's reader: a watchdog's allowance holds its lines' deadlines.
long long control_lateness(const recording &recorded, const std::string &boot, long long from,
                           long long to);

// What the control's lines within [from, to] waited, from its wakes to their ends, each up to its
// deadline: a line that took longer was held up by the board besides.
long long control_line_time(const control_stamps &stamps, long long from, long long to);

// The longest that one of the control's shells took within [from, to] from its fork to its stamp,
// in ms: what the board made a fork and an exec take there.
long long control_own_time(const recording &recorded, const std::string &boot, long long from,
                           long long to);

}  // namespace judge
