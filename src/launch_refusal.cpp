#include "launch_refusal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launch_companion.h"

namespace {

constexpr char companion_refused[] = "tovrel is writable by others";
constexpr char directory_refused[] = "directory is writable by others";
// As the kernel's own bound, so that a loop of links ends the walk as it would end the launch.
constexpr int max_links_followed = 40;

// The directory in which the walk looks up its next name, held open so that what is judged is what
// the name is looked up in. The walk starts in the working directory, which needs no descriptor.
class directory {
 public:
  directory() = default;
  ~directory() {
    if (fd_ >= 0) close(fd_);
  }
  directory(const directory &) = delete;
  directory &operator=(const directory &) = delete;

  int fd() const { return fd_; }
  // Each returns false when the directory cannot be opened.
  bool move_to_root() { return take(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }
  bool move_into(const char *name) {
    return take(openat(fd_, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

 private:
  bool take(int opened) {
    if (opened < 0) return false;
    if (fd_ >= 0) close(fd_);
    fd_ = opened;
    return true;
  }

  int fd_ = AT_FDCWD;
};

bool writable_by_others(const struct stat &status) { return (status.st_mode & S_IWOTH) != 0; }

// Whether others may change the names in the directory; one that cannot be examined counts as such.
bool open_to_others(const directory &where) {
  struct stat status {};
  return fstat(where.fd(), &status) != 0 || writable_by_others(status);
}

// The names still to be looked up, as the kernel would walk them: a link's target takes the place
// of the link's name, ahead of the names that followed it.
class remaining_path {
 public:
  explicit remaining_path(const char *path) { std::memcpy(text_, path, std::strlen(path) + 1); }

  // Takes the next name off the front, or returns null when none is left; `last` tells whether
  // any name follows it.
  const char *next_name(bool &last) {
    while (*rest_ == '/') ++rest_;
    if (*rest_ == '\0') return nullptr;
    char *const name = rest_;
    char *end = name;
    while (*end != '\0' && *end != '/') ++end;
    rest_ = end;
    while (*rest_ == '/') ++rest_;
    last = *rest_ == '\0';
    *end = '\0';
    return name;
  }

  // Puts a link's target in front of what is left; false when the whole is longer than a path
  // can be. The target is read into `target`, whose size bounds it.
  bool put_in_front(char (&target)[PATH_MAX], std::size_t target_length) {
    const std::size_t left = std::strlen(rest_);
    const std::size_t separator = left > 0 ? 1 : 0;
    if (target_length + separator + left >= sizeof target) return false;
    target[target_length] = '/';
    std::memcpy(target + target_length + separator, rest_, left + 1);
    std::memcpy(text_, target, target_length + separator + left + 1);
    rest_ = text_;
    return true;
  }

 private:
  char text_[PATH_MAX]{};
  char *rest_ = text_;
};

bool is_name(const char *name, const char *expected) { return std::strcmp(name, expected) == 0; }

// Follows ./tovrel one name at a time, through every link, and judges each directory in which a
// name is looked up: a directory that others may write to lets them put their own file, or their
// own link, under the name we look up there. A missing name is judged by its directory alone.
const char *refusal_along_the_path() {
  remaining_path path(launch_command);
  directory where;
  int links_followed = 0;
  bool last = false;
  while (const char *name = path.next_name(last)) {
    if (is_name(name, ".")) continue;
    struct stat entry {};
    if (fstatat(where.fd(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? nullptr : companion_refused;
    if (S_ISLNK(entry.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = readlinkat(where.fd(), name, target, sizeof target);
      if (++links_followed > max_links_followed || length <= 0 ||
          !path.put_in_front(target, static_cast<std::size_t>(length)))
        return companion_refused;
      if (target[0] == '/' && (!where.move_to_root() || open_to_others(where)))
        return companion_refused;
      continue;
    }
    if (last) return writable_by_others(entry) ? companion_refused : nullptr;
    // Past a name that is no directory the launch fails by itself, and the shell says why.
    if (!S_ISDIR(entry.st_mode)) return nullptr;
    if (!where.move_into(name) || open_to_others(where)) return companion_refused;
  }
  return nullptr;
}

}  // namespace

const char *launch_refusal() {
  struct stat working_directory {};
  if (stat(".", &working_directory) != 0 || writable_by_others(working_directory))
    return directory_refused;
  return refusal_along_the_path();
}
