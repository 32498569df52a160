#include "environment_lists.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// glibc's loader splits LD_LIBRARY_PATH at colons and semicolons, LD_PRELOAD at blanks and
// colons, and the others at colons alone.
constexpr environment_list lists[] = {
    {"PATH", 4, ":", list_kind::search_path, false},
    {"LD_LIBRARY_PATH", 15, ":;", list_kind::library_path, true},
    {"LD_PRELOAD", 10, " :", list_kind::libraries, true},
    {"LD_AUDIT", 8, ":", list_kind::libraries, true},
    {"GCONV_PATH", 10, ":", list_kind::data_path, false},
    {"LOCPATH", 7, ":", list_kind::data_path, false},
};

bool sets(const char *entry, const environment_list &list) {
  return std::strncmp(entry, list.name, list.name_length) == 0 && entry[list.name_length] == '=';
}

}  // namespace

const environment_list *list_set_by(const char *entry) {
  const auto *found =
      std::find_if(std::begin(lists), std::end(lists),
                   [entry](const environment_list &list) { return sets(entry, list); });
  return found != std::end(lists) ? found : nullptr;
}
