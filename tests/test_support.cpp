#include "test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace fs = std::filesystem;

// ./scripts/test puts scratch directories in the build tree, which lies where the clone does; other
// runs of the tests take the system's temporary directory.
fs::path scratch_base() {
  const char *base = std::getenv("TOVREL_TEST_SCRATCH_BASE");
  if (base == nullptr || *base == '\0') return fs::temp_directory_path();
  fs::create_directories(base);
  return base;
}

scratch_dir::scratch_dir() {
  std::string pattern = (scratch_base() / "tovrel-test.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  // With an error code, a failed removal is ignored rather than thrown out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

bool others_cannot_write_on_the_way(const fs::path &path) {
  std::error_code unreadable;
  fs::path way = fs::canonical(path, unreadable);
  if (unreadable) return false;
  for (;; way = way.parent_path()) {
    if ((fs::status(way).permissions() & fs::perms::others_write) != fs::perms::none) return false;
    if (way == way.root_path()) return true;
  }
}

std::string read_file(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path &file, const std::string &content) {
  std::ofstream out(file, std::ios::binary);
  out << content;
  // Flushing here brings out errors of buffered writes; a failed open is caught too, since the
  // stream stays failed.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

void write_script(const fs::path &file, const std::string &body) {
  write_file(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::size_t count_of(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  // Matches do not overlap: "aa" in "aaaa" is found at 0 and 2, which gives 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is checked only after done has failed, so done runs at least once even with a
    // zero limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

named_process::named_process(const fs::path &dir, const std::string &name, started how) {
  const fs::path program = dir / name;
  if (how == started::as_script)
    write_script(program, "while :; do sleep 1; done\n");
  else
    fs::copy_file(IDLE_HELPER, program, fs::copy_options::overwrite_existing);
  const std::string relative_path = "./" + name;
  const char *argument_zero = how == started::as_name ? name.c_str() : relative_path.c_str();
  // A null flag ends the argument list of execl early, so the program gets no extra argument.
  const char *flag = how == started::with_arguments ? "--flag" : nullptr;
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own lets the destructor kill the process together with its children, such as
    // the script's sleep.
    setpgid(0, 0);
    if (chdir(dir.c_str()) == 0)
      execl(relative_path.c_str(), argument_zero, flag, static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The kernel keeps 15 characters of a name, so a longer one is compared by its beginning. Until
  // execl succeeds, the child still bears the test's name.
  if (!eventually([&] { return process_name(pid_) == name.substr(0, 15); }))
    throw std::runtime_error("helper never ran as " + name);
}

named_process::~named_process() {
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

const char busybox_program[] = BUSYBOX;

busybox_tools::busybox_tools() {
  // BusyBox chooses its tool by the name it is called under, so one program serves all three
  // links.
  for (const char *tool : {"ps", "grep", "sh"}) fs::create_symlink(busybox_program, dir_ / tool);
}

std::string busybox_tools::search_path() const {
  return path().string() + ":" + std::getenv("PATH");
}

std::string process_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> found;
  std::error_code unreadable;
  for (const auto &entry : fs::directory_iterator("/proc", unreadable)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

bool works_in(pid_t pid, const fs::path &dir) {
  std::error_code gone;
  return fs::equivalent("/proc/" + std::to_string(pid) + "/cwd", dir, gone);
}

std::vector<pid_t> session_of(pid_t session) {
  std::vector<pid_t> members = all_processes();
  // A process that ended meanwhile has session 0 here and is dropped when a real session is asked
  // for.
  std::erase_if(members, [&](pid_t pid) { return status_of(pid).session != session; });
  return members;
}

process_status status_of(pid_t pid) {
  // The name in parentheses may hold blanks, so the fields are read after its closing parenthesis.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  process_status status{};
  // The last parenthesis counts, since a name may hold one itself: in "42 (a) b) S 1" the state is
  // S.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return status;  // the process is gone
  std::istringstream fields(stat.substr(name_end + 2));
  fields >> status.state >> status.parent >> status.group >> status.session >> status.terminal;
  return status;
}

}  // namespace test_support
