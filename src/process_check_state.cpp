#include "process_check_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "console_line.h"

namespace {

constexpr std::size_t buffer_size = 1024;
constexpr char command_format[] = "ps -A | grep %s";
constexpr char grep_command[] = "grep ";
constexpr std::size_t command_length_without_name = sizeof command_format - 1 - 2;
constexpr std::size_t max_name_length = buffer_size - command_length_without_name - 1;

struct pipe_closer {
  void operator()(std::FILE *pipe) const noexcept { pclose(pipe); }
};
using pipeline = std::unique_ptr<std::FILE, pipe_closer>;

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The name goes into a shell command unquoted, so only names that neither the shell nor grep can
// read as anything but a word are let through, and only those that fit the buffer with the command.
bool is_plain_name(const char *name) {
  const std::size_t length = strnlen(name, max_name_length + 1);
  return length > 0 && length <= max_name_length && name[0] != '-' &&
         std::all_of(name, name + length, is_name_character);
}

// Where `ps` lists processes by their command lines, the pipeline's own shell and grep appear as
// "sh -c ps -A | grep NAME" and "grep NAME", while a `ps` that lists names shows "sh" and "grep"
// alone. Both lines end in the grep command, so a name just after "grep " is our own pipeline.
bool is_own_pipeline(const char *line, const char *match) {
  constexpr std::size_t grep_length = sizeof grep_command - 1;
  return static_cast<std::size_t>(match - line) >= grep_length &&
         std::memcmp(match - grep_length, grep_command, grep_length) == 0;
}

// A line names the process when the text from the first occurrence of the name to the end of the
// line, less one final line feed, is the name itself; so "xtovrel" counts and "tovrel2" does not.
// A `ps` that shows command lines puts the process name in braces before a command line that does
// not begin with it, as for a script run by its interpreter: "{tovrel} /bin/sh ./tovrel" counts.
bool line_names_process(const char *line, const char *name) {
  const char *match = std::strstr(line, name);
  if (match == nullptr || is_own_pipeline(line, match)) return false;
  const std::size_t name_length = std::strlen(name);
  const char *after_name = match + name_length;
  return *after_name == '\0' || std::strcmp(after_name, "\n") == 0 ||
         std::strncmp(after_name, "} ", 2) == 0;
}

}  // namespace

int process_check_state(const char *name, console &output) {
  if (!is_plain_name(name)) {
    output.write_line("invalid process name");
    return -1;
  }
  char buffer[buffer_size] = {};
  (void)std::snprintf(buffer, sizeof buffer, command_format, name);  // fits: the name was checked
  output.write_line(buffer);

  const pipeline lines{popen(buffer, "r")};
  if (!lines) {
    output.write_line("file is null");
    return -1;
  }
  while (std::fgets(buffer, sizeof buffer, lines.get()) != nullptr) {
    if (buffer[0] == '\0') {
      output.write_line("buff is empty");
      return -1;
    }
    if (line_names_process(buffer, name)) return 0;
  }
  return -1;
}
