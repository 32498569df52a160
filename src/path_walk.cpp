#include "path_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// As the kernel's own bound, so that a loop of links ends the walk as it would end an exec.
constexpr int max_links_followed = 40;
constexpr char procfs_descriptor_format[] = "/proc/self/fd/%d";
// The root, by a name that no emulator for another machine takes for the root of that machine's
// libraries, as qemu-user takes "/" itself; without /proc, "/" serves.
constexpr char own_root[] = "/proc/self/root";

bool writable_by_others(const struct stat &status) { return (status.st_mode & S_IWOTH) != 0; }

bool is_name(const char *name, const char *expected) { return std::strcmp(name, expected) == 0; }

}  // namespace

void descriptor::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool path_walk::reached_file(dev_t device, ino_t inode) const {
  return reached_ == reached::file && device_ == device && inode_ == inode;
}

bool path_walk::load(const char *path, std::size_t length, const char *name) {
  const std::size_t name_length = name != nullptr ? std::strlen(name) : 0;
  const std::size_t separator = name != nullptr ? 1 : 0;
  const std::size_t total = length + separator + name_length;
  if (total + 1 > capacity) return false;
  rest_ = text_ + capacity - total - 1;
  std::memmove(rest_, path, length);
  if (name != nullptr) {
    rest_[length] = '/';
    std::memcpy(rest_ + length + 1, name, name_length);
  }
  rest_[total] = '\0';
  return true;
}

verdict path_walk::judge(const char *path, int start) {
  return judge(path, std::strlen(path), nullptr, start);
}

verdict path_walk::judge(const char *path, std::size_t length, const char *name, int start) {
  where_.reset(-1);
  name_ = nullptr;
  names_offender_ = false;
  reached_ = reached::nothing;
  if (!load(path, length, name)) return refuse(verdict::too_long, nullptr);
  // Where the kernel itself gets to, before the walk takes the path apart. It follows a link of
  // /proc/PID/fd to the open file itself and one of /proc/PID/root into another process's root,
  // whatever their text reads; so a walk that reaches another file, or none, judged the wrong one.
  const char *relative = rest_;
  while (*relative == '/') ++relative;
  const int kernel_start = relative != rest_ ? root() : start;
  struct stat kernel_view {};
  const bool kernel_reaches =
      fstatat(kernel_start, *relative != '\0' ? relative : ".", &kernel_view, 0) == 0;
  const verdict found = walk(start);
  if (found != verdict::trusted || !kernel_reaches) return found;
  if (reached_ == reached::nothing || device_ != kernel_view.st_dev || inode_ != kernel_view.st_ino)
    return refuse(verdict::leads_elsewhere, nullptr);
  return verdict::trusted;
}

verdict path_walk::refuse(verdict why, const char *name, bool names_where) {
  names_offender_ =
      names_where && (why == verdict::writable_by_others || why == verdict::cannot_examine);
  name_ = name;
  // What a refusal names no file for has reached nothing that anyone may go on to use.
  if (name == nullptr) reached_ = reached::nothing;
  return why;
}

// Moves into the directory `name` of `directory_fd` ("." for that directory itself), which others
// must not be able to write to; one that cannot be examined is refused as well.
verdict path_walk::enter(int directory_fd, const char *name) {
  const int opened = openat(directory_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return refuse(verdict::cannot_examine, name);
  where_.reset(opened);
  struct stat status {};
  if (fstat(where_.get(), &status) != 0) return refuse(verdict::cannot_examine, nullptr);
  return judge_entered(status);
}

// Judges the directory just moved into, whose status is `status`.
verdict path_walk::judge_entered(const struct stat &status) {
  if (writable_by_others(status)) return refuse(verdict::writable_by_others, nullptr);
  reached_ = reached::directory;
  device_ = status.st_dev;
  inode_ = status.st_ino;
  return verdict::trusted;
}

int path_walk::root() {
  if (!root_.valid()) root_.reset(open(own_root, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_.valid()) root_.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return root_.get();
}

verdict path_walk::walk(int start) {
  verdict found = enter(*rest_ == '/' ? root() : start, ".");
  int links_followed = 0;
  bool last = false;
  while (found == verdict::trusted) {
    const char *name = next_name(last);
    if (name == nullptr) break;
    if (is_name(name, ".")) continue;
    // Held by a descriptor of its own, whatever it is, so that what is judged next is what was
    // looked up; O_PATH opens neither a device nor a pipe.
    descriptor next(openat(where_.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat entry {};
    if (!next.valid() || fstat(next.get(), &entry) != 0) {
      // A missing name is judged by its directory, in which others cannot create it.
      if (next.valid() || errno != ENOENT) return refuse(verdict::cannot_examine, name);
      reached_ = reached::nothing;
      return verdict::trusted;
    }
    if (S_ISLNK(entry.st_mode)) {
      bool absolute = false;
      if (++links_followed > max_links_followed) return refuse(verdict::too_many_links, nullptr);
      found = put_link_in_front(next.get(), name, absolute);
      if (found == verdict::trusted && absolute) found = enter(root(), ".");
    } else if (S_ISDIR(entry.st_mode)) {
      where_.reset(next.release());
      found = judge_entered(entry);
    } else {
      // Past a name that is no directory the kernel goes no further.
      reached_ = last ? reached::file : reached::nothing;
      name_ = name;
      device_ = entry.st_dev;
      inode_ = entry.st_ino;
      mode_ = entry.st_mode;
      if (last && writable_by_others(entry)) return refuse(verdict::writable_by_others, name);
      return verdict::trusted;
    }
  }
  return found;
}

// Takes the next name off the front of the path still to walk, or returns null when none is left;
// `last` tells whether any name follows it.
char *path_walk::next_name(bool &last) {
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

// Reads the target of `link`, the name just taken off the front and held by `link_fd`, into the
// room before it and puts it in front of what is left to walk, as the kernel does. `absolute`
// tells whether it begins at /.
verdict path_walk::put_link_in_front(int link_fd, const char *link, bool &absolute) {
  const auto room = static_cast<std::size_t>(link - text_);
  const ssize_t read = readlinkat(link_fd, "", text_, room);
  if (read <= 0) return refuse(verdict::cannot_examine, link);
  const auto length = static_cast<std::size_t>(read);
  const std::size_t separator = *rest_ != '\0' ? 1 : 0;
  if (length + separator >= room) return refuse(verdict::too_long, nullptr);
  absolute = text_[0] == '/';
  if (separator == 1) rest_[-1] = '/';
  rest_ -= separator + length;
  std::memmove(rest_, text_, length);
  return verdict::trusted;
}

std::size_t path_walk::describe_offender(char *out, std::size_t room) const {
  if (room == 0) return 0;
  out[0] = '\0';
  if (!names_offender_ || !where_.valid()) return 0;
  char link[sizeof procfs_descriptor_format + 16];
  (void)std::snprintf(link, sizeof link, procfs_descriptor_format, where_.get());
  const ssize_t read = readlink(link, out, room - 1);
  std::size_t length = read > 0 ? static_cast<std::size_t>(read) : 0;
  if (name_ != nullptr) {
    const bool at_root = length == 1 && out[0] == '/';
    const int added = std::snprintf(out + length, room - length, "%s%s", at_root ? "" : "/", name_);
    if (added > 0) length = std::min(room - 1, length + static_cast<std::size_t>(added));
  }
  out[length] = '\0';
  return length;
}
