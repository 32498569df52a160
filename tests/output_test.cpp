#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "watchdog.h"

namespace daemon_test {
namespace {

// Fills a pipe with dots through its write end, whose description is left blocking, as it was.
void fill_pipe(int write_end) {
  const int flags = fcntl(write_end, F_GETFL);
  fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, '.');
  while (write(write_end, block.data(), block.size()) > 0) {
  }
  while (write(write_end, ".", 1) > 0) {
  }
  fcntl(write_end, F_SETFL, flags);
}

bool is_non_blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(Output, AFullPipeThatNobodyReadsNeverHoldsUpSupervision) {
  const scratch_dir dir;
  write_script(dir / "tovrel", counting_companion);
  int log_pipe[2];
  ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);
  fill_pipe(log_pipe[1]);

  const watchdog daemon(dir.path(), {.standard_output = log_pipe[1]});

  EXPECT_TRUE(eventually([&] { return launches(dir) >= 3; }))
      << "supervision waited for a reader that never reads";
  EXPECT_FALSE(is_non_blocking(log_pipe[1])) << "the shared pipe was left non-blocking";
  // Once somebody reads again, the lines of later checks get through.
  fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);
  std::string received;
  EXPECT_TRUE(eventually([&] {
    take_available(log_pipe[0], received);
    return count_of(received, cycle_absent) >= 2;
  }));
  close(log_pipe[0]);
  close(log_pipe[1]);
}

TEST(Output, ATerminalStoppedWithXoffNeverHoldsUpSupervision) {
  const scratch_dir dir;
  write_script(dir / "tovrel", counting_companion);
  const pseudo_terminal terminal;
  ASSERT_TRUE(terminal.opened());
  const int terminal_output = open(terminal.far_end(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal_output, 0);
  constexpr char stop_output = 0x13;   // XOFF, as Ctrl-S types it
  constexpr char start_output = 0x11;  // XON, as Ctrl-Q types it
  ASSERT_EQ(write(terminal.near_end(), &stop_output, 1), 1);

  const watchdog daemon(dir.path(), {.standard_output = terminal_output});

  EXPECT_TRUE(eventually([&] { return launches(dir) >= 3; }))
      << "supervision waited for a stopped terminal";
  EXPECT_FALSE(is_non_blocking(terminal_output)) << "the shared terminal was left non-blocking";
  ASSERT_EQ(write(terminal.near_end(), &start_output, 1), 1);
  fcntl(terminal.near_end(), F_SETFL, O_NONBLOCK);
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    take_available(terminal.near_end(), shown);
    return count_of(shown, "process not found") >= 2;
  })) << "no line reached the terminal once it was started again";
  close(terminal_output);
}

// The daemon's lines in what it wrote among the dots that filled the pipe.
std::string lines_among_dots(const std::string &received) {
  std::string lines;
  std::istringstream in(received);
  for (std::string line; std::getline(in, line);) {
    line.erase(std::remove(line.begin(), line.end(), '.'), line.end());
    if (!line.empty()) lines += line + "\n";
  }
  return lines;
}

TEST(Output, AReaderThatReadsTenTimesASecondLosesNoLine) {
  const scratch_dir dir;
  // Each launch fills the shared one-page pipe again, so every line of the daemon has to wait for
  // the reader.
  write_script(dir / "tovrel", "printf '%4095s\\n' '' | tr ' ' .\n" + counting_companion);
  int log_pipe[2];
  ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(log_pipe[1], F_SETPIPE_SZ, 4096), 0);
  fill_pipe(log_pipe[1]);
  fcntl(log_pipe[0], F_SETFL, O_NONBLOCK);

  const watchdog daemon(dir.path(), {.standard_output = log_pipe[1]});

  std::string received;
  auto last_read = std::chrono::steady_clock::now();
  const auto read_now_and_then = [&] {
    if (std::chrono::steady_clock::now() - last_read < std::chrono::milliseconds(100)) return;
    take_available(log_pipe[0], received);
    last_read = std::chrono::steady_clock::now();
  };
  ASSERT_TRUE(eventually([&] {
    read_now_and_then();
    return launches(dir) >= 5;
  }));
  EXPECT_TRUE(eventually([&] {
    read_now_and_then();
    return count_of(received, "process not found") >= 4;
  }));
  EXPECT_EQ(beginning_of(lines_among_dots(received), repeated(cycle_absent, 4)),
            repeated(cycle_absent, 4));
  close(log_pipe[0]);
  close(log_pipe[1]);
}

// Waits for the traced `pid` to stop; false if it did not within the usual limit, or ended.
bool next_stop(pid_t pid, int &status) {
  return eventually([&] { return waitpid(pid, &status, __WALL | WNOHANG) == pid; }) &&
         WIFSTOPPED(status);
}

// The system call at which the traced `pid` is stopped, if it is stopped at one.
std::optional<__ptrace_syscall_info> system_call_of(pid_t pid, int status) {
  if (WSTOPSIG(status) != (SIGTRAP | 0x80)) return std::nullopt;
  __ptrace_syscall_info call{};
  if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) <= 0) return std::nullopt;
  return call;
}

// Lets `pid`, seized, run until it enters writev on its standard output, calls `at_write` there,
// and lets the write run to its end: returns what writev returned then, or nothing where it never
// came back. The process goes on untraced; signals that reach it meanwhile are passed on.
std::optional<long> result_of_next_write_to_output(pid_t pid,
                                                   const std::function<void()> &at_write) {
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return std::nullopt;
  int status = 0;
  while (next_stop(pid, status)) {
    const auto call = system_call_of(pid, status);
    if (call && call->op == PTRACE_SYSCALL_INFO_ENTRY && call->entry.nr == SYS_writev &&
        call->entry.args[0] == STDOUT_FILENO) {
      at_write();
      if (ptrace(PTRACE_SYSCALL, pid, nullptr, 0) != 0 || !next_stop(pid, status)) break;
      const auto ended = system_call_of(pid, status);
      ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      if (!ended || ended->op != PTRACE_SYSCALL_INFO_EXIT) return std::nullopt;
      return ended->exit.rval;
    }
    // A signal on its way to the process, rather than a stop of ours, is handed on.
    const bool signal_stop =
        status >> 16 == 0 && WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != (SIGTRAP | 0x80);
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal_stop ? WSTOPSIG(status) : 0) != 0) break;
  }
  return std::nullopt;
}

// What a write cut short by a signal returns, as a tracer sees it before the signal is handled.
bool interrupted(long result) {
  constexpr long restart_after_signal = 512;  // the kernel's ERESTARTSYS
  return result == -EINTR || result == -restart_after_signal;
}

// The companion shares the daemon's output, and whatever it writes there may take the room that
// the daemon's poll saw before the daemon's own write gets it: the write then waits for a reader
// that may never read again. That moment is made certain here, rather than waited for: the daemon
// is stopped as it enters a write, the pipe is filled then, as a flooding companion would fill
// it, and nobody reads it again. The write must give up, as a poll does.
TEST(Output, AWriteWhoseRoomWasTakenSincePollNeverHoldsUpSupervision) {
  const scratch_dir dir;
  write_script(dir / "tovrel", counting_companion);
  int log_pipe[2];
  ASSERT_EQ(pipe2(log_pipe, O_CLOEXEC), 0);

  const watchdog daemon(dir.path(), {.standard_output = log_pipe[1]});
  ASSERT_TRUE(eventually([&] { return launches(dir) >= 1; }));
  if (ptrace(PTRACE_SEIZE, daemon.pid(), nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
    // User-mode emulation, under which the cross-built tests run, traces nothing.
    if (errno == ENOSYS) GTEST_SKIP() << "processes cannot be traced here";
    FAIL() << "the daemon could not be traced: " << std::strerror(errno);
  }
  const std::optional<long> written =
      result_of_next_write_to_output(daemon.pid(), [&] { fill_pipe(log_pipe[1]); });
  ASSERT_TRUE(written.has_value()) << "the write to a full pipe never ended";
  EXPECT_TRUE(interrupted(*written)) << "writev returned " << *written;
  const std::size_t launched_before = launches(dir);

  EXPECT_TRUE(eventually([&] { return launches(dir) >= launched_before + 3; }))
      << "supervision stayed inside a write to a stalled output";
  EXPECT_TRUE(daemon.alive());
  close(log_pipe[0]);
  close(log_pipe[1]);
}

// A file at the size limit that the invoker set takes the start of a line and refuses the rest,
// as a full file system does. Once room is made (here as copytruncate makes it), the fragment is
// ended before the next line, so that every line after it reads whole.
TEST(Output, ALineCutShortIsEndedBeforeTheNextOne) {
  const scratch_dir dir;
  const scratch_dir logs;
  write_script(dir / "tovrel", counting_companion);
  const fs::path log = logs / "out.log";
  const int appending = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(appending, 0);
  const std::string fragment = "ps -A";
  static const rlim_t limit = 3 * cycle_present.size() + fragment.size();

  const watchdog daemon(dir.path(), {.standard_output = appending,
                                     .prepare =
                                         [] {
                                           rlimit file_size{};
                                           getrlimit(RLIMIT_FSIZE, &file_size);
                                           file_size.rlim_cur = limit;
                                           setrlimit(RLIMIT_FSIZE, &file_size);
                                         },
                                     .running = {"tovrel"}});
  close(appending);

  ASSERT_TRUE(eventually([&] { return fs::file_size(log) >= limit; }));
  const std::size_t sleeps = count_of(read_file(dir / "sleeps.log"), "\n");
  ASSERT_TRUE(
      eventually([&] { return count_of(read_file(dir / "sleeps.log"), "\n") >= sleeps + 3; }));
  const std::string full = read_file(log);
  EXPECT_EQ(full, repeated(cycle_present, 3) + fragment);
  fs::resize_file(log, 0);

  ASSERT_TRUE(eventually([&] { return count_of(read_file(log), "\n") >= 4; }));
  ASSERT_TRUE(daemon.alive());
  std::istringstream after(read_file(log));
  std::string line;
  ASSERT_TRUE(std::getline(after, line));
  EXPECT_EQ(line, "") << "the next line was glued to the fragment";
  while (std::getline(after, line) && !after.eof())
    EXPECT_TRUE(line == "ps -A | grep tovrel" || line == "process exist") << line;
}

}  // namespace
}  // namespace daemon_test
