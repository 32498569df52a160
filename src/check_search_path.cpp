#include "check_search_path.h"

#include <unistd.h>

#include <cstring>

namespace {

constexpr char path_entry[] = "PATH=";
constexpr std::size_t path_entry_length = sizeof path_entry - 1;
// An empty PATH is one empty element, the working directory, to a shell; with nothing kept, the
// check gets a path that names no directory at all, so that `ps` and `grep` are not found.
constexpr char no_directory[] = "/dev/null";

bool is_path_entry(const char *entry) {
  return std::strncmp(entry, path_entry, path_entry_length) == 0;
}

// Copies the absolute elements of `path` to `kept`, joined by colons, as many as fit in `room`
// bytes with the terminating NUL; returns how many bytes it wrote before that NUL.
std::size_t keep_absolute_elements(const char *path, char *kept, std::size_t room) {
  std::size_t length = 0;
  for (const char *element = path; *element != '\0';) {
    const std::size_t element_length = std::strcspn(element, ":");
    const std::size_t separator = length > 0 ? 1 : 0;
    if (element[0] == '/') {
      if (length + separator + element_length >= room) break;
      if (separator == 1) kept[length++] = ':';
      std::memcpy(kept + length, element, element_length);
      length += element_length;
    }
    element += element_length;
    if (*element == ':') ++element;
  }
  kept[length] = '\0';
  return length;
}

}  // namespace

check_search_path::check_search_path() {
  for (char **entry = environ; *entry != nullptr; ++entry) {
    if (is_path_entry(*entry)) entry_ = entry;
  }
  if (entry_ == nullptr) return;
  std::memcpy(text_, path_entry, path_entry_length);
  char *const kept = text_ + path_entry_length;
  if (keep_absolute_elements(*entry_ + path_entry_length, kept, sizeof text_ - path_entry_length) ==
      0)
    std::memcpy(kept, no_directory, sizeof no_directory);
}

check_search_path::in_place::in_place(check_search_path &path)
    : entry_(path.entry_), given_(entry_ != nullptr ? *entry_ : nullptr) {
  if (entry_ != nullptr) *entry_ = path.text_;
}

check_search_path::in_place::~in_place() {
  if (entry_ != nullptr) *entry_ = given_;
}
