#pragma once

#include <cstddef>

#include "console_line.h"
#include "path_walk.h"

struct environment_list;

// A check runs `ps` and `grep` with our credentials, so nothing that leads them to code may be
// another user's: the check runs in an environment of its own, the given one with each element of
// the search path, the loader's paths and the C library's judged at every check by the launch's own
// rule. What fails it is left out; so are empty and relative elements, which name the working
// directory or one under it, and elements that the loader would expand. The launch's shell gets the
// environment exactly as the daemon was given it.
class check_environment {
 public:
  // Made once, at start, with room for all it will hold: the daemon never changes its environment.
  check_environment();
  ~check_environment();
  check_environment(const check_environment &) = delete;
  check_environment &operator=(const check_environment &) = delete;

  // Judges every element anew, as permissions change, and makes the check's environment of what
  // passes. The first time an absolute element is left out for what the rule found, says so; so
  // too the first time a variable is left out for want of room for the rest.
  void judge(console &output);

  // While it lives, the process's environment is the check's.
  class in_place {
   public:
    explicit in_place(const check_environment &check);
    ~in_place();
    in_place(const in_place &) = delete;
    in_place &operator=(const in_place &) = delete;

   private:
    char **given_;
  };

 private:
  // An entry of a judged list: as given, and as the check gets it, in room of the same length.
  struct judged_entry {
    const char *given;
    const environment_list *list;
    char *for_check;
    bool *named;  // one for each element: whether a line has named it
  };

  bool judge_entry(const judged_entry &entry, path_walk &walk, console &output) const;
  void leave_out_what_exec_cannot_take(console &output);
  std::size_t given_index_of(const char *entry) const;

  char **given_ = nullptr;
  std::size_t given_count_ = 0;
  std::size_t shell_adds_ = 0;  // the room of the PWD entry that the check's shell may add
  char **entries_ = nullptr;
  judged_entry *judged_ = nullptr;
  std::size_t judged_count_ = 0;
  bool search_path_given_ = false;
  void *room_ = nullptr;            // the judged entries' room and all flags, in one allocation
  bool *named_for_room_ = nullptr;  // one for each given entry
  char *nowhere_[2]{};              // what the check gets where the others could not be allocated
};
