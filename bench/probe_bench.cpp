// Cost of one process check as the machine's process table grows: the probe itself, the bare
// pipeline it runs, read the same way, and `pgrep -x`, the tool a user would reach for instead.
// Each benchmark's argument is the number of idle processes added to the machine's own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "process_check_state.h"

namespace {

// Idle processes that fill the process table; they are this program's children, ended by their ids.
class idle_crowd {
 public:
  idle_crowd() = default;
  idle_crowd(const idle_crowd &) = delete;
  idle_crowd &operator=(const idle_crowd &) = delete;
  ~idle_crowd() { resize(0); }

  void resize(std::size_t size) {
    while (pids_.size() < size) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) pause();
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
    while (pids_.size() > size) {
      kill(pids_.back(), SIGKILL);
      waitpid(pids_.back(), nullptr, 0);
      pids_.pop_back();
    }
  }

 private:
  std::vector<pid_t> pids_;
};

idle_crowd &crowd() {
  static idle_crowd processes;
  return processes;
}

std::size_t process_count() {
  std::size_t count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc"))
    if (entry.path().filename().string().find_first_not_of("0123456789") == std::string::npos)
      ++count;
  return count;
}

// The probe writes its command line to standard output; this keeps it off the report.
class quiet_standard_output {
 public:
  quiet_standard_output() : saved_(dup(STDOUT_FILENO)) {
    (void)std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~quiet_standard_output() {
    (void)std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  quiet_standard_output(const quiet_standard_output &) = delete;
  quiet_standard_output &operator=(const quiet_standard_output &) = delete;

 private:
  int saved_;
};

void read_all(const char *command) {
  std::FILE *pipe = popen(command, "r");
  if (pipe == nullptr) return;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) benchmark::DoNotOptimize(line);
  pclose(pipe);
}

void prepare(benchmark::State &state) {
  crowd().resize(static_cast<std::size_t>(state.range(0)));
  state.counters["processes"] = static_cast<double>(process_count());
}

void probe(benchmark::State &state) {
  prepare(state);
  const quiet_standard_output quiet;
  console output;
  for (auto _ : state) benchmark::DoNotOptimize(process_check_state("tovrel", output));
}

void bare_pipeline(benchmark::State &state) {
  prepare(state);
  for (auto _ : state) read_all("ps -A | grep tovrel");
}

void pgrep(benchmark::State &state) {
  prepare(state);
  for (auto _ : state) read_all("pgrep -x tovrel");
}

}  // namespace

// The three are registered side by side for each crowd size, so that they meet the same process
// table, and the table is rebuilt only when the size changes.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (const int extra : {0, 1000, 5000}) {
    using measured = void (*)(benchmark::State &);
    for (const auto &[name, function] : {std::pair<const char *, measured>{"probe", probe},
                                         {"bare_pipeline", bare_pipeline},
                                         {"pgrep", pgrep}}) {
      benchmark::RegisterBenchmark(name, function)
          ->Arg(extra)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(2.0);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
