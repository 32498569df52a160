#pragma once

// The check's shell looks `ps` and `grep` up on the search path, where an empty element or a
// relative one names the working directory or a directory under it: whoever may write there could
// have their own `ps` run with our credentials at every check. So a check runs in an environment of
// its own, the given one with a search path of its absolute elements alone; the launch, and with it
// tovrel, gets the environment exactly as the daemon was given it.
class check_environment {
 public:
  // Made once, at start: the daemon never changes its environment afterwards.
  check_environment();
  ~check_environment();
  check_environment(const check_environment &) = delete;
  check_environment &operator=(const check_environment &) = delete;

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
  char **entries_ = nullptr;
  char *search_path_ = nullptr;  // the entry "PATH=..." among them
  char *nowhere_[2]{};           // what the check gets where the others could not be allocated
};
