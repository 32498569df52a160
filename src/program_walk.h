#pragma once

#include <cstddef>

#include "path_walk.h"

// What starting a program runs besides the file itself: the interpreter that a script's first
// line names, and its own, as deep as the kernel goes; the program that `#!/usr/bin/env NAME`
// looks up on the search path; and for an ELF file, the loader it names and the directories it
// takes its own libraries from. Each is judged by the walk's rule.
enum class role : unsigned char { program, interpreter, library_path };

struct finding {
  verdict what = verdict::trusted;
  role where = role::program;
  bool runs = false;  // an executable file was reached, which the kernel would start
};

// Judges the program at `path` (`length` bytes, then '/' and `name` where given), relative to
// `start`, as the kernel would start it in `environment`, whose search paths `env` would search.
// After a refusal, `walk` names what to mend.
finding judge_program(path_walk &walk, const char *path, std::size_t length, const char *name,
                      int start, char *const *environment);

// Judges a directory that the loader searches for libraries, `length` bytes of `path` from
// `start`, with the subdirectories that it searches in it too.
verdict judge_library_directory(path_walk &walk, const char *path, std::size_t length, int start);

// Whether `length` bytes of `text` hold a `$`, which the loader expands in its paths.
bool holds_dollar(const char *text, std::size_t length);
