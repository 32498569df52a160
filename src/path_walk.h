#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// The rule that whatever runs with our credentials must pass: users other than the owner and the
// group (others) may write neither to the file nor to any directory in which a name on its way is
// looked up, sticky or not, following every symbolic link as the kernel does. What others can
// write to, they can replace with their own.
enum class verdict : unsigned char {
  trusted,
  writable_by_others,  // the offender is a file or directory that others can write to
  cannot_examine,      // the offender could not be looked up, opened or read
  too_long,            // the path, with the targets of its links, does not fit the walk
  too_many_links,      // more than the kernel would follow
  holds_dollar,        // an element that the loader would expand, from where we cannot tell
  holds_percent,       // an element of the search path that the shell reads an option from
  nested_too_deep,     // more interpreters than the kernel runs one inside another
  leads_elsewhere,     // the kernel reaches another file than the walk judged
};

// An open descriptor, closed when it goes.
class descriptor {
 public:
  descriptor() = default;
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() { reset(-1); }
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd);
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Walks one path at a time by the rule, one name after another as the kernel resolves it: an
// absolute path or link from the root, a relative one from the directory it starts in, which the
// walk judges too. Its one buffer holds a path of PATH_MAX bytes with the targets of its links;
// what does not fit is refused, as the kernel refuses a longer path.
class path_walk {
 public:
  enum class reached : unsigned char { nothing, file, directory };

  path_walk() = default;
  path_walk(const path_walk &) = delete;
  path_walk &operator=(const path_walk &) = delete;

  // Judges `length` bytes of `path`, followed by '/' and `name` where `name` is given, from
  // `start` (the working directory by default) where the path is relative. An empty path is the
  // start itself. `path` may lie in scratch().
  verdict judge(const char *path, std::size_t length, const char *name = nullptr,
                int start = AT_FDCWD);
  verdict judge(const char *path, int start = AT_FDCWD);

  // After a trusted walk, or one refused for the file it reached: what the path leads to; the
  // directory reached, or the one that holds the file reached, and the file's name and mode in it.
  // Valid until the next walk.
  reached what_reached() const { return reached_; }
  mode_t mode_reached() const { return mode_; }
  int directory() const { return where_.get(); }
  const char *file_name() const { return name_; }
  bool reached_file(dev_t device, ino_t inode) const;
  // Refuses the file reached, for what its caller found in it.
  verdict refuse_file_reached(verdict why) { return refuse(why, name_); }
  // Refuses the directory reached, for what its caller found in it.
  verdict refuse_here(verdict why) { return refuse(why, nullptr); }
  // Refuses for a reason that names no file: an element that cannot be walked at all.
  verdict refuse_unnamed(verdict why) { return refuse(why, nullptr, false); }

  // After a refusal: the path of the file or directory to mend, as /proc names it; nothing where
  // the refusal names none. Returns the length written, which fits `room` with its NUL.
  std::size_t describe_offender(char *out, std::size_t room) const;

  // The buffer, free between walks, for a caller that reads a path of its own into it.
  static constexpr std::size_t capacity = PATH_MAX;
  char *scratch() { return text_; }

 private:
  bool load(const char *path, std::size_t length, const char *name);
  verdict walk(int start);
  int root();
  verdict enter(int directory_fd, const char *name);
  verdict judge_entered(const struct stat &status);
  verdict refuse(verdict why, const char *name, bool names_where = true);
  char *next_name(bool &last);
  verdict put_link_in_front(int link_fd, const char *link, bool &absolute);

  char text_[capacity]{};
  char *rest_ = text_;
  descriptor root_;             // opened at the first absolute path, for every other
  descriptor where_;            // the directory in which the next name is looked up
  const char *name_ = nullptr;  // the file reached, or the name refused, within where_
  bool names_offender_ = false;
  reached reached_ = reached::nothing;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  mode_t mode_ = 0;
};
