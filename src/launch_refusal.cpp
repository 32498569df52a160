#include "launch_refusal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "environment_lists.h"
#include "launch_companion.h"
#include "path_walk.h"
#include "program_walk.h"
#include "refusal_line.h"

namespace {

constexpr char directory_refused[] = "directory is writable by others";

const char *subject_of(role where) {
  switch (where) {
    case role::interpreter:
      return "interpreter of tovrel";
    case role::library_path:
      return "library path of tovrel";
    case role::program:
      break;
  }
  return "tovrel";
}

// One element of a loader variable as the loader resolves it when it starts /bin/sh, tovrel or an
// interpreter: an empty or relative one from the working directory.
verdict judge_for_launch(path_walk &walk, list_kind kind, const char *element, std::size_t length) {
  if (holds_dollar(element, length)) return walk.refuse_unnamed(verdict::holds_dollar);
  if (kind == list_kind::library_path)
    return judge_library_directory(walk, element, length, AT_FDCWD);
  // A library named without a slash is looked up along the library path, judged here as well.
  if (length == 0 || std::memchr(element, '/', length) == nullptr) return verdict::trusted;
  return walk.judge(element, length);
}

// Every element of every loader variable in the environment, whichever of its entries a loader
// reads; says the first refusal and returns true.
bool loader_refused(path_walk &walk, console &output) {
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const environment_list *list = list_set_by(*entry);
    if (list == nullptr || !list->read_by_loader) continue;
    const char *element = *entry + list->name_length + 1;
    for (;;) {
      const std::size_t length = std::strcspn(element, list->separators);
      const verdict found = judge_for_launch(walk, list->kind, element, length);
      if (found != verdict::trusted) {
        say_refusal(output, list->name, element, length, found, walk);
        return true;
      }
      element += length;
      if (*element == '\0') break;
      ++element;
    }
  }
  return false;
}

}  // namespace

bool launch_refused(console &output) {
  struct stat status {};
  if (stat(".", &status) != 0 || (status.st_mode & S_IWOTH) != 0) {
    output.write_line(directory_refused);
    return true;
  }
  path_walk walk;
  const finding companion =
      judge_program(walk, launch_command, sizeof launch_command - 1, nullptr, AT_FDCWD, environ);
  if (companion.what != verdict::trusted) {
    say_refusal(output, subject_of(companion.where), nullptr, 0, companion.what, walk);
    return true;
  }
  return loader_refused(walk, output);
}
