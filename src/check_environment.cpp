#include "check_environment.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

#include "environment_lists.h"
#include "program_walk.h"
#include "refusal_line.h"

namespace {

// Without PATH, each shell takes a default of its own, and bash's ends in the working directory;
// the check gets the one that systemd gives its services, all of it absolute.
constexpr char default_search_path_entry[] =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// An empty PATH is one empty element, the working directory, to a shell; with nothing kept, the
// check gets a path that names no directory at all, so that `ps` and `grep` are not found.
constexpr char nowhere_entry[] = "PATH=/dev/null";
// The programs of the check's pipeline, which its shell looks up on the search path.
constexpr const char *check_programs[] = {"ps", "grep"};
constexpr char left_out[] = ", left out of the check";

// What the kernel lets an exec take, strings and their pointers together: a quarter of the stack's
// limit, at most three quarters of 8 MiB and at least 128 kB. Of it, the check's shell takes,
// besides its environment, /bin/sh and its three arguments, which are shorter than this; and the
// programs that it starts, `ps -A` and the longer `grep tovrel`, the path by which it found them,
// at most the longest element of the search path. The shell also passes on PWD, and sets it where
// it was not given the right one.
constexpr std::size_t exec_limit_most = 8UL * 1024 * 1024 / 4 * 3;
constexpr std::size_t exec_limit_least = 128UL * 1024;
constexpr std::size_t shell_strings_at_most = 64;
constexpr std::size_t shell_arguments = 3;
constexpr std::size_t grep_strings = sizeof "/grep" + sizeof "grep" + sizeof "tovrel";
constexpr std::size_t grep_arguments = 2;
constexpr char working_directory_name[] = "PWD=";

std::size_t elements_in(const char *value, const char *separators) {
  std::size_t elements = 1;
  for (const char *c = value; *c != '\0'; ++c) {
    if (std::strchr(separators, *c) != nullptr) ++elements;
  }
  return elements;
}

std::size_t size_counted(const char *const *entries) {
  std::size_t size = 0;
  for (const char *const *entry = entries; *entry != nullptr; ++entry)
    size += std::strlen(*entry) + 1 + sizeof(char *);
  return size;
}

bool exec_takes(std::size_t size) {
  rlimit stack{};
  std::size_t limit = exec_limit_most;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    limit = std::min<std::size_t>(limit, stack.rlim_cur / 4);
  limit = std::max(limit, exec_limit_least);
  return size <= limit;
}

const environment_list &search_path_list() { return *list_set_by("PATH="); }

// The longest element of a list's value.
std::size_t longest_element(const char *value, const char *separators) {
  std::size_t longest = 0;
  for (const char *element = value;;) {
    const std::size_t length = std::strcspn(element, separators);
    longest = std::max(longest, length);
    element += length;
    if (*element == '\0') return longest;
    ++element;
  }
}

// What the largest exec of a check takes besides the environment: its shell's, or grep's as found
// in the longest directory of the check's search path, whichever entry of it the shell takes.
std::size_t check_exec_strings(const char *const *entries) {
  std::size_t longest = 0;
  for (const char *const *entry = entries; *entry != nullptr; ++entry) {
    if (list_set_by(*entry) == &search_path_list())
      longest = std::max(longest, longest_element(*entry + search_path_list().name_length + 1,
                                                  search_path_list().separators));
  }
  return std::max(shell_strings_at_most + shell_arguments * sizeof(char *),
                  longest + grep_strings + grep_arguments * sizeof(char *));
}

// "NAME left out of the check, for want of room beside its search path", naming at most a line's
// worth of the variable's name.
void say_left_out_for_room(console &output, const char *entry) {
  constexpr std::size_t name_shown = 256;
  constexpr char reason[] = " left out of the check, for want of room beside its search path";
  char line[name_shown + sizeof reason]{};
  const std::size_t name_length = std::min(std::strcspn(entry, "="), name_shown);
  std::memcpy(line, entry, name_length);
  std::memcpy(line + name_length, reason, sizeof reason);
  output.write_line(line);
}

bool is_absolute(const char *element, std::size_t length) {
  return length > 0 && element[0] == '/';
}

// The programs of the check that the search path has led to so far: the shell takes the first
// of each, and looks no further.
struct programs_found {
  bool found[std::size(check_programs)]{};

  bool all() const { return std::all_of(std::begin(found), std::end(found), std::identity{}); }
};

// Judges an element of the search path: its directory, and the `ps` and `grep` in it that the
// shell would take, with what they run.
bool keep_search_directory(path_walk &walk, const char *element, std::size_t length,
                           char *const *environment, programs_found &programs, verdict &found) {
  if (programs.all()) return true;  // never searched
  // dash takes what follows a % as an option of the element, and with %func reads the file it
  // finds there as shell code: the text that is walked is not the directory that is searched.
  if (std::memchr(element, '%', length) != nullptr) {
    found = walk.refuse_unnamed(verdict::holds_percent);
    return false;
  }
  found = walk.judge(element, length);
  if (found != verdict::trusted || walk.what_reached() != path_walk::reached::directory)
    return found == verdict::trusted;
  const descriptor searched(fcntl(walk.directory(), F_DUPFD_CLOEXEC, 0));
  programs_found here = programs;
  for (std::size_t i = 0; i < std::size(check_programs); ++i) {
    if (here.found[i]) continue;
    const finding program = judge_program(walk, check_programs[i], std::strlen(check_programs[i]),
                                          nullptr, searched.get(), environment);
    found = program.what;
    if (found != verdict::trusted) return false;
    here.found[i] = program.runs;
  }
  programs = here;
  return true;
}

// Whether the check keeps an element of a list; where the rule refuses it, `found` says why.
// Empty and relative elements are left out without a word: the working directory is the
// companion's, which the launch judges, not the check's.
bool keep_for_check(path_walk &walk, list_kind kind, const char *element, std::size_t length,
                    char *const *environment, programs_found &programs, verdict &found) {
  found = verdict::trusted;
  if (length == 0) return false;
  const bool read_by_loader = kind == list_kind::library_path || kind == list_kind::libraries;
  if (read_by_loader && holds_dollar(element, length)) {
    found = walk.refuse_unnamed(verdict::holds_dollar);
    return false;
  }
  // A library named without a slash is looked up along the library path, which is judged too.
  if (kind == list_kind::libraries && std::memchr(element, '/', length) == nullptr) return true;
  if (!is_absolute(element, length)) return false;
  if (kind == list_kind::search_path)
    return keep_search_directory(walk, element, length, environment, programs, found);
  if (kind == list_kind::library_path) {
    found = judge_library_directory(walk, element, length, AT_FDCWD);
    return found == verdict::trusted;
  }
  found = walk.judge(element, length);
  return found == verdict::trusted;
}

}  // namespace

check_environment::check_environment() : given_(environ) {
  nowhere_[0] = const_cast<char *>(nowhere_entry);
  std::size_t count = 0;
  std::size_t room = 0;
  const auto make_room_for = [&](const char *entry, const environment_list &list) {
    ++judged_count_;
    room += std::strlen(entry) + 1 + elements_in(entry + list.name_length + 1, list.separators);
  };
  for (char **entry = given_; *entry != nullptr; ++entry, ++count) {
    if (const environment_list *list = list_set_by(*entry)) {
      make_room_for(*entry, *list);
      search_path_given_ = search_path_given_ || list->kind == list_kind::search_path;
    }
  }
  given_count_ = count;
  char working_directory[PATH_MAX];
  shell_adds_ = (getcwd(working_directory, sizeof working_directory) != nullptr
                     ? std::strlen(working_directory)
                     : sizeof working_directory) +
                sizeof working_directory_name + sizeof(char *);
  room += count;  // a flag for each given entry: whether a line has named it as left out for room
  if (!search_path_given_) make_room_for(default_search_path_entry, search_path_list());
  entries_ = static_cast<char **>(std::malloc((count + 2) * sizeof(char *)));
  judged_ = static_cast<judged_entry *>(std::malloc(judged_count_ * sizeof(judged_entry)));
  room_ = std::calloc(room, 1);
  if (entries_ == nullptr || judged_ == nullptr || room_ == nullptr) {
    std::free(room_);
    room_ = nullptr;
    return;
  }
  char *at = static_cast<char *>(room_);
  judged_entry *next = judged_;
  const auto place = [&](const char *entry) {
    const environment_list *list = list_set_by(entry);
    *next = {entry, list, at, nullptr};
    at += std::strlen(entry) + 1;
    next->named = reinterpret_cast<bool *>(at);
    at += elements_in(entry + list->name_length + 1, list->separators);
    ++next;
  };
  for (char **entry = given_; *entry != nullptr; ++entry) {
    if (list_set_by(*entry) != nullptr) place(*entry);
  }
  if (!search_path_given_) place(default_search_path_entry);
  named_for_room_ = reinterpret_cast<bool *>(at);
}

check_environment::~check_environment() {
  std::free(entries_);
  std::free(judged_);
  std::free(room_);
}

// Writes the check's version of one entry; false when it keeps no element.
bool check_environment::judge_entry(const judged_entry &entry, path_walk &walk,
                                    console &output) const {
  const environment_list &list = *entry.list;
  std::memcpy(entry.for_check, entry.given, list.name_length + 1);
  char *const kept = entry.for_check + list.name_length + 1;
  std::size_t length = 0;
  const char *element = entry.given + list.name_length + 1;
  programs_found programs;
  for (std::size_t index = 0;; ++index) {
    const std::size_t element_length = std::strcspn(element, list.separators);
    verdict found = verdict::trusted;
    if (keep_for_check(walk, list.kind, element, element_length, given_, programs, found)) {
      if (length > 0) kept[length++] = ':';
      std::memcpy(kept + length, element, element_length);
      length += element_length;
    } else if (found != verdict::trusted && !entry.named[index]) {
      entry.named[index] = true;
      say_refusal(output, list.name, element, element_length, found, walk, left_out);
    }
    element += element_length;
    if (*element == '\0') break;
    ++element;
  }
  kept[length] = '\0';
  return length > 0;
}

void check_environment::judge(console &output) {
  if (room_ == nullptr) return;
  path_walk walk;
  std::size_t kept = 0;
  const judged_entry *next = judged_;
  for (char **entry = given_; *entry != nullptr; ++entry) {
    if (list_set_by(*entry) == nullptr) {
      entries_[kept++] = *entry;
      continue;
    }
    const judged_entry &judged = *next++;
    if (judge_entry(judged, walk, output))
      entries_[kept++] = judged.for_check;
    else if (judged.list->kind == list_kind::search_path)
      entries_[kept++] = nowhere_[0];
  }
  if (!search_path_given_)
    entries_[kept++] = judge_entry(*next, walk, output) ? next->for_check : nowhere_[0];
  entries_[kept] = nullptr;
  leave_out_what_exec_cannot_take(output);
}

// The check's environment may outgrow the given one only by the search path it must have, and must
// leave room for the shell's own strings, which may be longer than the daemon's: one that the
// kernel would not take would fail every check, which counts as absence, and going without the
// search path would let the shell take a default of its own, which may name the working directory.
// So the check goes without the largest of the other entries, as few as make room, and names each
// the first time.
void check_environment::leave_out_what_exec_cannot_take(console &output) {
  std::size_t size = size_counted(entries_) + shell_adds_ + check_exec_strings(entries_);
  char **end = entries_;
  while (*end != nullptr) ++end;
  const auto room_freed = [](const char *entry) {
    return list_set_by(entry) == &search_path_list() ? 0 : std::strlen(entry) + 1 + sizeof(char *);
  };
  while (!exec_takes(size)) {
    char **largest = std::max_element(entries_, end, [&](const char *one, const char *other) {
      return room_freed(one) < room_freed(other);
    });
    if (largest == end || room_freed(*largest) == 0) return;
    const std::size_t index = given_index_of(*largest);
    if (index < given_count_ && !named_for_room_[index]) {
      named_for_room_[index] = true;
      say_left_out_for_room(output, *largest);
    }
    size -= room_freed(*largest);
    std::copy(largest + 1, end + 1, largest);  // the null that ends them too
    --end;
  }
}

// Where in the given environment an entry of the check's comes from: the entry itself, or the one
// that it was judged from.
std::size_t check_environment::given_index_of(const char *entry) const {
  const judged_entry *const judged_begin = judged_;
  const judged_entry *const judged_end = judged_ + judged_count_;
  const judged_entry *judged =
      std::find_if(judged_begin, judged_end,
                   [entry](const judged_entry &one) { return one.for_check == entry; });
  const char *given = judged != judged_end ? judged->given : entry;
  return static_cast<std::size_t>(std::find(given_, given_ + given_count_, given) - given_);
}

check_environment::in_place::in_place(const check_environment &check) : given_(environ) {
  environ = check.room_ != nullptr ? check.entries_ : const_cast<char **>(check.nowhere_);
}

check_environment::in_place::~in_place() { environ = given_; }
