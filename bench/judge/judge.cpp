#include "judge.h"

#include <algorithm>
#include <istream>
#include <sstream>

namespace judge {

namespace {

std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool is_number(const std::string &word) {
  return !word.empty() && word.size() < 16 &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A field read as a number, or fails the line.
struct fields {
  const std::vector<std::string> &words;
  bool good = true;

  long long number(std::size_t at) {
    if (is_number(words[at])) return std::stoll(words[at]);
    good = false;
    return 0;
  }
  // A number that names something (a fault, an instance, a process): at most nine digits, so that
  // no garbage wraps round onto a name that means something.
  int id(std::size_t at) {
    if (is_number(words[at]) && words[at].size() <= 9) return std::stoi(words[at]);
    good = false;
    return 0;
  }
  int id_or(std::size_t at, int none) {
    if (words[at] == "-") return none;
    return id(at);
  }
  // "-" for none, read as `none`.
  long long number_or(std::size_t at, long long none) {
    if (words[at] == "-") return none;
    return number(at);
  }
  // The kernel's start time of a process, which the shell prints as -1 where it could not read it.
  long long stamp_or_unknown(std::size_t at) {
    if (words[at] == "-1") return -1;
    return number(at);
  }
  // The kernel's identity of a boot: 36 characters, dashes after the 8th, 12th, 16th and 20th.
  const std::string &boot(std::size_t at) {
    const std::string &name = words[at];
    if (name.size() != 36) good = false;
    for (std::size_t i = 0; good && i < name.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const bool hex = (name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f');
      if (dash ? name[i] != '-' : !hex) good = false;
    }
    return name;
  }
};

bool read_found(const std::string &found) {
  if (found == "absent" || found == "-" || found == "found:?") return true;
  return found.rfind("found:", 0) == 0 && is_number(found.substr(6));
}

std::vector<int> read_victims(const std::string &word, bool &good) {
  std::vector<int> victims;
  if (word == "-") return victims;
  std::istringstream in(word);
  for (std::string pid; std::getline(in, pid, ',');) {
    if (!is_number(pid)) {
      good = false;
      return victims;
    }
    if (pid.size() > 9) {
      good = false;
      return victims;
    }
    victims.push_back(std::stoi(pid));
  }
  return victims;
}

// The event lines dumped from a board's files: those of an instance, and those of a control.
bool read_event(const std::vector<std::string> &w, recording &out) {
  if (w.size() < 5) return false;
  fields f{w};
  const std::string &owner = w[1];
  const std::string &type = w[2];
  if (owner.size() > 1 && owner[0] == 'c') {
    if (!is_number(owner.substr(1))) return false;
    // Each begin is a control process of its own; what follows it is that process's.
    const auto process = [&](const std::string &boot) -> control_stamps & {
      const int started = out.control_starts[{boot, owner}];
      return out.controls[boot][started > 1 ? owner + "+" + std::to_string(started - 1) : owner];
    };
    if (type == "launch" && w.size() == 9) {
      const long long at = f.number(3);
      f.id(4);
      const long long forked = f.stamp_or_unknown(5);
      f.id(6);
      std::vector<control_shell> &shells = process(f.boot(7)).shells;
      if (!shells.empty() && shells.back().at > at) return false;
      shells.push_back({at, forked});
    } else if (type == "woke" && w.size() == 6) {
      const long long at = f.number(3);
      std::vector<control_line> &wakes = process(f.boot(4)).wakes;
      if (!wakes.empty() && wakes.back().woke > at) return false;
      wakes.push_back({at, -1});
    } else if (type == "wrote" && w.size() == 6) {
      // A line ends after its wake, and each wake has one line at most.
      const long long at = f.number(3);
      std::vector<control_line> &wakes = process(f.boot(4)).wakes;
      if (wakes.empty() || wakes.back().wrote >= 0 || wakes.back().woke > at) return false;
      wakes.back().wrote = at;
    } else if (type == "begin" && w.size() == 6) {
      const long long at = f.stamp_or_unknown(3);
      const std::string &in = f.boot(4);
      ++out.control_starts[{in, owner}];
      process(in).forked = at;
    } else {
      return false;
    }
    return f.good;
  }
  const int instance = f.id(1);
  if (type == "check" && w.size() == 10) {
    step_event check{false, f.number(3), f.number_or(4, -1), f.id(5), f.stamp_or_unknown(6),
                     0,     w[7],        f.boot(8)};
    if (!read_found(check.found) || (check.end >= 0 && check.end < check.start)) return false;
    out.steps[instance].push_back(check);
  } else if (type == "launch" && w.size() == 9) {
    step_event launch{true,    f.number(3), -1,       f.id(4), f.stamp_or_unknown(5),
                      f.id(6), "",          f.boot(7)};
    out.steps[instance].push_back(launch);
  } else if (type == "start" && w.size() == 8) {
    start_event start{f.number(3), f.id(4), f.id(5), f.boot(6)};
    out.starts[instance].push_back(start);
  } else if (type == "full" && w.size() == 8) {
    output_spell spell{f.number(3), f.number(4), f.id(5), f.boot(6)};
    if (spell.end < spell.start) return false;
    out.full_outputs[instance].push_back(spell);
  } else {
    return false;
  }
  return f.good;
}

bool read_fault(const std::vector<std::string> &w, recording &out) {
  if (w.size() != 17) return false;
  fields f{w};
  fault_record fault;
  fault.number = f.id(1);
  fault.instance = f.id(2);
  fault.kind = w[3];
  fault.boot = f.boot(4);
  fault.t0_boot = f.boot(5);
  fault.t0 = f.number(6);
  fault.ready = f.number(7);
  fault.alive = f.number(8);
  fault.from = f.number(9);
  fault.done = f.number(10);
  fault.watchdog_before = f.id_or(11, 0);
  fault.watchdog_after = f.id_or(12, 0);
  fault.watchdog_after_start = f.number_or(13, -1);
  fault.victims = read_victims(w[14], f.good);
  fault.note = w[15] == "-" ? "" : w[15];
  if (!f.good || fault.number == 0) return false;
  // Stamps of one boot in the order in which they were made.
  const bool one_boot = fault.boot == fault.t0_boot;
  if (one_boot && (fault.from > fault.t0 || fault.t0 > fault.ready)) return false;
  if (fault.ready > fault.done || fault.alive > fault.done || (one_boot && fault.t0 > fault.done))
    return false;
  out.faults.push_back(fault);
  return true;
}

bool read_line(const std::vector<std::string> &w, recording &out) {
  const std::string &tag = w[0];
  fields f{w};
  if (tag == "UP") return w.size() == 4;
  if (tag == "EV") return read_event(w, out);
  if (tag == "FAULT") return read_fault(w, out);
  if (tag == "CODA" && w.size() == 7) {
    coda_record coda{f.id(1), f.id(2), f.boot(3), f.number(4), f.number(5)};
    if (!f.good || coda.t0 > coda.ready) return false;
    out.codas.push_back(coda);
    return true;
  }
  if (tag == "SAMPLE" && w.size() == 11) {
    sample_record sample{f.id(1),
                         f.id(2),
                         f.id(3),
                         {f.number(4), f.number(5), f.number(6), f.number(7), f.number(8)},
                         f.boot(9)};
    if (!f.good) return false;
    out.samples.push_back(sample);
    return true;
  }
  if (tag == "HALT" && w.size() == 5) {
    const long long at = f.number(1);
    out.halts[f.boot(2)].push_back(at);
    return f.good;
  }
  if (tag == "KILLED" && w.size() == 5) {
    const int pid = f.id(2);
    out.killed[f.boot(1)][pid] = w[3];
    return f.good;
  }
  if (tag == "END" && w.size() == 5) {
    const int instance = f.id(1);
    const long long at = f.number(2);
    long long &end = out.ends[{instance, f.boot(3)}];
    end = std::max(end, at);
    return f.good;
  }
  return false;
}

bool judged_tag(const std::string &tag) {
  static const char *const tags[] = {"UP",     "EV",   "FAULT",  "CODA",
                                     "SAMPLE", "HALT", "KILLED", "END"};
  return std::any_of(std::begin(tags), std::end(tags), [&](const char *t) { return tag == t; });
}

}  // namespace

recording read_report(std::istream &report) {
  recording out;
  for (std::string line; std::getline(report, line);) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    const std::vector<std::string> w = words_of(line);
    if (w.empty()) continue;
    if (w[0] == "BOARD-RESULT") {
      out.result = w.size() > 1 ? w[1] : "";
      continue;
    }
    if (!judged_tag(w[0])) continue;
    // Every judged line ends in a field of its own, so that one cut anywhere is seen.
    if (w.back() != "." || !read_line(w, out)) out.unreadable.push_back(line);
  }
  return out;
}

namespace {

// The largest of MEASURE(stamps, step begun, shell) over the control's steps that overlap
// [from, to], a step running from one shell's stamp (or the process's fork) to the next shell's; 0
// where none does.
template <class Measure>
long long most_over_steps(const recording &recorded, const std::string &boot, long long from,
                          long long to, Measure measure) {
  const auto controls = recorded.controls.find(boot);
  if (controls == recorded.controls.end()) return 0;
  long long most = 0;
  for (const auto &[name, stamps] : controls->second) {
    long long before = stamps.forked;
    for (const control_shell &shell : stamps.shells) {
      if (before >= 0 && shell.at >= from && before <= to)
        most = std::max(most, measure(stamps, before, shell));
      before = shell.at;
    }
  }
  return most;
}

}  // namespace

// Whatever made the control late in a step that overlaps the window may have made a watchdog late
// too.
long long control_lateness(const recording &recorded, const std::string &boot, long long from,
                           long long to) {
  return most_over_steps(
      recorded, boot, from, to,
      [](const control_stamps &stamps, long long before, const control_shell &shell) {
        return shell.at - before - control_interval_ms -
               control_line_time(stamps, before, shell.at);
      });
}

long long control_own_time(const recording &recorded, const std::string &boot, long long from,
                           long long to) {
  return most_over_steps(recorded, boot, from, to,
                         [](const control_stamps &, long long, const control_shell &shell) {
                           return shell.forked >= 0 ? shell.at - shell.forked : 0;
                         });
}

// What the control's lines within [from, to] waited, from its wakes to their ends, each up to its
// deadline: a line that took longer was held up by the board besides.
long long control_line_time(const control_stamps &stamps, long long from, long long to) {
  const auto first =
      std::lower_bound(stamps.wakes.begin(), stamps.wakes.end(), from,
                       [](const control_line &line, long long at) { return line.woke < at; });
  long long waited = 0;
  for (auto line = first; line != stamps.wakes.end() && line->woke <= to; ++line)
    if (line->wrote >= 0 && line->wrote <= to)
      waited += std::min(line->wrote - line->woke, line_deadline_ms);
  return waited;
}

}  // namespace judge
