#pragma once

#include <climits>

// The check's shell looks `ps` and `grep` up on the search path, where an empty element or a
// relative one names the working directory or a directory under it: whoever may write there could
// have their own `ps` run with our credentials at every check. So while a check runs, the
// environment holds the search path less those elements; the launch, and with it tovrel, gets the
// environment exactly as the daemon was given it.
class check_search_path {
 public:
  // Reads the search path that a shell would take, the environment's last PATH entry, once.
  check_search_path();
  check_search_path(const check_search_path &) = delete;
  check_search_path &operator=(const check_search_path &) = delete;

  // While it lives, the environment's PATH entry is the check's.
  class in_place {
   public:
    explicit in_place(check_search_path &path);
    ~in_place();
    in_place(const in_place &) = delete;
    in_place &operator=(const in_place &) = delete;

   private:
    char **entry_;
    char *given_;
  };

 private:
  char **entry_ = nullptr;  // the environment's PATH entry, or null where it has none
  char text_[PATH_MAX]{};   // "PATH=" and the elements kept
};
