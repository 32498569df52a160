#pragma once

#include <cstddef>

// The variables of the environment whose elements lead a program to code, or to data that it
// loads: the shell's search path, the loader's, and the C library's.
enum class list_kind : unsigned char {
  search_path,   // directories where the shell finds `ps` and `grep`
  library_path,  // directories where the loader finds libraries
  libraries,     // libraries that the loader loads into every program, by path or by name
  data_path,     // directories where the C library finds conversion modules or locales
};

struct environment_list {
  const char *name;
  std::size_t name_length;
  const char *separators;
  list_kind kind;
  bool read_by_loader;  // at every start of a dynamically linked program, tovrel's included
};

// The list that an entry "NAME=VALUE" of the environment sets, or null.
const environment_list *list_set_by(const char *entry);
