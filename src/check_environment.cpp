#include "check_environment.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char path_entry[] = "PATH=";
constexpr std::size_t path_entry_length = sizeof path_entry - 1;
// Without PATH, each shell takes a default of its own, and bash's ends in the working directory;
// the check gets the one that systemd gives its services, all of it absolute.
constexpr char default_path_entry[] =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// An empty PATH is one empty element, the working directory, to a shell; with nothing kept, the
// check gets a path that names no directory at all, so that `ps` and `grep` are not found.
constexpr char nowhere_entry[] = "PATH=/dev/null";

bool is_path_entry(const char *entry) {
  return std::strncmp(entry, path_entry, path_entry_length) == 0;
}

// The search path that a shell takes is the environment's last PATH entry, or none.
const char *given_path_entry() {
  const char *given = nullptr;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    if (is_path_entry(*entry)) given = *entry;
  }
  return given;
}

// Copies the absolute elements of `path` to `kept`, joined by colons; returns their length.
std::size_t keep_absolute_elements(const char *path, char *kept) {
  std::size_t length = 0;
  for (const char *element = path; *element != '\0';) {
    const std::size_t element_length = std::strcspn(element, ":");
    if (element[0] == '/') {
      if (length > 0) kept[length++] = ':';
      std::memcpy(kept + length, element, element_length);
      length += element_length;
    }
    element += element_length;
    if (*element == ':') ++element;
  }
  kept[length] = '\0';
  return length;
}

// Writes the check's PATH entry, from the given one, into room enough for either.
void write_search_path(const char *given, char *entry) {
  if (given == nullptr) {
    std::memcpy(entry, default_path_entry, sizeof default_path_entry);
    return;
  }
  std::memcpy(entry, path_entry, path_entry_length);
  if (keep_absolute_elements(given + path_entry_length, entry + path_entry_length) == 0)
    std::memcpy(entry, nowhere_entry, sizeof nowhere_entry);
}

}  // namespace

check_environment::check_environment() {
  nowhere_[0] = const_cast<char *>(nowhere_entry);
  std::size_t count = 0;
  while (environ[count] != nullptr) ++count;
  const char *const given = given_path_entry();
  const std::size_t path_room =
      std::max(given != nullptr ? std::strlen(given) : 0, sizeof default_path_entry) + 1;
  entries_ = static_cast<char **>(std::malloc((count + 2) * sizeof(char *)));
  search_path_ = static_cast<char *>(std::malloc(path_room));
  if (entries_ == nullptr || search_path_ == nullptr) return;
  write_search_path(given, search_path_);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_path_entry(environ[i])) entries_[kept++] = environ[i];
  }
  entries_[kept++] = search_path_;
  entries_[kept] = nullptr;
}

check_environment::~check_environment() {
  std::free(entries_);
  std::free(search_path_);
}

check_environment::in_place::in_place(const check_environment &check) : given_(environ) {
  const bool made = check.entries_ != nullptr && check.search_path_ != nullptr;
  environ = made ? check.entries_ : const_cast<char **>(check.nowhere_);
}

check_environment::in_place::~in_place() { environ = given_; }
