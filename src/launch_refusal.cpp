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
// of the link's name, ahead of the names that followed it. They are kept at the end of one buffer,
// and a link's target is read into the room before them.
class remaining_path {
 public:
  explicit remaining_path(const char *path) {
    const std::size_t length = std::strlen(path);
    rest_ = text_ + sizeof text_ - length - 1;
    std::memcpy(rest_, path, length + 1);
  }

  // Takes the next name off the front, or returns null when none is left; `last` tells whether
  // any name follows it.
  char *next_name(bool &last) {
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

  // Reads the target of `link`, the name just taken off the front, and puts it in front of what is
  // left; false when it cannot be read or does not fit. `absolute` tells whether it begins at /.
  bool put_link_in_front(const directory &where, const char *link, bool &absolute) {
    const auto room = static_cast<std::size_t>(link - text_);
    const ssize_t read = readlinkat(where.fd(), link, text_, room);
    if (read <= 0 || static_cast<std::size_t>(read) >= room) return false;
    const auto length = static_cast<std::size_t>(read);
    absolute = text_[0] == '/';
    const std::size_t separator = *rest_ != '\0' ? 1 : 0;
    if (separator == 1) rest_[-1] = '/';
    rest_ -= separator + length;
    std::memmove(rest_, text_, length);
    return true;
  }

 private:
  char text_[PATH_MAX]{};
  char *rest_ = text_;
};

bool is_name(const char *name, const char *expected) { return std::strcmp(name, expected) == 0; }

// Where the walk along the links ends: a refusal, or none; and the file it reached, if any.
struct walk_end {
  const char *refusal;
  bool reached_file;
  dev_t device;
  ino_t inode;

  // Whether the walk reached the very file that `status` describes.
  bool reached(const struct stat &status) const {
    return reached_file && device == status.st_dev && inode == status.st_ino;
  }
};

constexpr walk_end refused{companion_refused, false, 0, 0};
constexpr walk_end nothing_reached{nullptr, false, 0, 0};

[[gnu::noinline]] walk_end walk_along_the_links() {
  remaining_path path(launch_command);
  directory where;
  int links_followed = 0;
  bool last = false;
  while (const char *name = path.next_name(last)) {
    if (is_name(name, ".")) continue;
    struct stat entry {};
    if (fstatat(where.fd(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? nothing_reached : refused;
    if (S_ISLNK(entry.st_mode)) {
      bool absolute = false;
      if (++links_followed > max_links_followed || !path.put_link_in_front(where, name, absolute))
        return refused;
      if (absolute && (!where.move_to_root() || open_to_others(where))) return refused;
      continue;
    }
    if (last)
      return {writable_by_others(entry) ? companion_refused : nullptr, true, entry.st_dev,
              entry.st_ino};
    // Past a name that is no directory the launch fails by itself, and the shell says why.
    if (!S_ISDIR(entry.st_mode)) return nothing_reached;
    if (!where.move_into(name) || open_to_others(where)) return refused;
  }
  return nothing_reached;
}

}  // namespace

const char *launch_refusal() {
  struct stat status {};
  if (stat(".", &status) != 0 || writable_by_others(status)) return directory_refused;
  if (lstat(launch_command, &status) != 0) return errno == ENOENT ? nullptr : companion_refused;
  if (!S_ISLNK(status.st_mode)) return writable_by_others(status) ? companion_refused : nullptr;
  const walk_end end = walk_along_the_links();
  if (end.refusal != nullptr) return end.refusal;
  // The walk reads the text of each link, while the kernel follows a link of /proc/PID/fd to the
  // open file itself, and one of /proc/PID/root into another process's root: so the launch may
  // reach another file than the walk judged, or a file where the walk found none, as through a
  // link to a directory since removed, out of which `..` still leads. Where it leads is not known.
  if (stat(launch_command, &status) != 0) return nullptr;
  return end.reached(status) ? nullptr : companion_refused;
}
