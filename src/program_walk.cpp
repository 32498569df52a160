#include "program_walk.h"

#include <dirent.h>
#include <elf.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

// The kernel reads this much of a file to tell how to start it.
constexpr std::size_t header_size = 256;
// A script's interpreter may be a script too, up to this many levels deep; a deeper one the
// kernel refuses to start, and so do we.
constexpr unsigned max_interpreter_depth = 5;
// Where glibc's execvp, and so env, looks when no search path is set.
constexpr char default_search_path[] = "/bin:/usr/bin";
constexpr char search_path_entry[] = "PATH=";
// Beyond this many program headers the kernel refuses a file.
constexpr unsigned max_program_headers = 65536 / sizeof(Elf32_Phdr);
constexpr char env_name[] = "env";

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
bool ends_interpreter_name(char c) { return is_space_or_tab(c) || c == '\0'; }

finding as_interpreter(finding found) {
  if (found.where == role::program) found.where = role::interpreter;
  return found;
}

bool read_at(int fd, void *into, std::size_t length, std::uint64_t offset) {
  return pread(fd, into, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

// The interpreter and its one argument on a first line that begins "#!", read as the kernel
// reads them from the first bytes of the file.
struct script_line {
  const char *interpreter = nullptr;
  std::size_t interpreter_length = 0;
  const char *argument = nullptr;
  std::size_t argument_length = 0;
};

// False where the kernel refuses the line; the launch's shell then reads the file itself.
bool read_script_line(const char (&header)[header_size], script_line &line) {
  const char *const end = header + (header_size - 1);
  const char *line_end = static_cast<const char *>(std::memchr(header, '\n', header_size));
  if (line_end == nullptr) {
    // Without its end, the line counts only where the interpreter's name surely ends before the
    // bytes read do.
    const char *name = header + 2;
    while (name < end && is_space_or_tab(*name)) ++name;
    const char *after = name;
    while (after < end && !ends_interpreter_name(*after)) ++after;
    if (name == end || after == end) return false;
    line_end = end;
  }
  while (line_end > header + 2 && is_space_or_tab(line_end[-1])) --line_end;
  const char *name = header + 2;
  while (name < line_end && is_space_or_tab(*name)) ++name;
  if (name == line_end) return false;
  const char *after = name;
  while (after < line_end && !ends_interpreter_name(*after)) ++after;
  line.interpreter = name;
  line.interpreter_length = static_cast<std::size_t>(after - name);
  if (after < line_end && *after != '\0') {
    const char *argument = after;
    while (argument < line_end && is_space_or_tab(*argument)) ++argument;
    line.argument = argument;
    line.argument_length = strnlen(argument, static_cast<std::size_t>(line_end - argument));
  }
  return true;
}

bool names_env(const char *path, std::size_t length) {
  const char *last = path;
  for (const char *c = path; c < path + length; ++c) {
    if (*c == '/') last = c + 1;
  }
  const auto last_length = static_cast<std::size_t>(path + length - last);
  return last_length == sizeof env_name - 1 && std::memcmp(last, env_name, last_length) == 0;
}

// For `env -S "COMMAND ARGUMENTS"`: the command, after any assignments; false where options,
// quotes or expansions would make it another than the words read.
bool command_of_split_string(const char *argument, std::size_t length, const char *&command,
                             std::size_t &command_length) {
  if (length < 2 || argument[1] != 'S') return false;
  const char *word = argument + 2;
  const char *const end = argument + length;
  for (;;) {
    while (word < end && is_space_or_tab(*word)) ++word;
    if (word == end || *word == '-') return false;
    const char *word_end = word;
    while (word_end < end && !is_space_or_tab(*word_end)) ++word_end;
    const auto word_length = static_cast<std::size_t>(word_end - word);
    for (const char special : {'\\', '\'', '"', '$'}) {
      if (std::memchr(word, special, word_length) != nullptr) return false;
    }
    if (std::memchr(word, '=', word_length) == nullptr) {
      command = word;
      command_length = word_length;
      return true;
    }
    // A search path of its own would lead env elsewhere than the one judged.
    if (word_length >= sizeof search_path_entry - 1 &&
        std::memcmp(word, search_path_entry, sizeof search_path_entry - 1) == 0)
      return false;
    word = word_end;
  }
}

finding judge_at(path_walk &walk, const char *path, std::size_t length, const char *name, int start,
                 char *const *environment, unsigned depth);

// Looks `command` up along `search_path` as execvp does: every directory before the one that holds
// it could hold another of that name.
finding judge_lookup(path_walk &walk, const char *command, std::size_t command_length,
                     const char *search_path, char *const *environment, unsigned depth) {
  for (const char *element = search_path;;) {
    const std::size_t element_length = std::strcspn(element, ":");
    const verdict directory = walk.judge(element, element_length);
    if (directory != verdict::trusted) return {directory, role::interpreter};
    if (walk.what_reached() == path_walk::reached::directory) {
      const descriptor searched(fcntl(walk.directory(), F_DUPFD_CLOEXEC, 0));
      const finding found =
          judge_at(walk, command, command_length, nullptr, searched.get(), environment, depth);
      if (found.what != verdict::trusted || found.runs) return as_interpreter(found);
    }
    element += element_length;
    if (*element != ':') return {verdict::trusted, role::interpreter};
    ++element;
  }
}

// What `#!/usr/bin/env ARGUMENT` runs: env looks its command up along the search path.
[[gnu::noinline]] finding judge_env_command(path_walk &walk, const char *argument,
                                            std::size_t length, char *const *environment,
                                            unsigned depth) {
  const char *command = argument;
  std::size_t command_length = length;
  if (length > 0 && argument[0] == '-') {
    if (!command_of_split_string(argument, length, command, command_length))
      return {walk.refuse_unnamed(verdict::cannot_examine), role::interpreter};
  } else if (std::memchr(argument, '=', length) != nullptr) {
    return {verdict::trusted, role::interpreter};  // env only sets a variable and runs nothing
  }
  if (std::memchr(command, '/', command_length) != nullptr)
    return as_interpreter(
        judge_at(walk, command, command_length, nullptr, AT_FDCWD, environment, depth));
  // Which of several PATH entries env gets depends on the shell that passes them on: every one is
  // judged, and the default where there is none.
  finding found{verdict::trusted, role::interpreter};
  bool any_given = false;
  for (char *const *entry = environment; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, search_path_entry, sizeof search_path_entry - 1) != 0) continue;
    any_given = true;
    const finding along = judge_lookup(walk, command, command_length,
                                       *entry + sizeof search_path_entry - 1, environment, depth);
    if (along.what != verdict::trusted) return along;
    found.runs = found.runs || along.runs;
  }
  if (!any_given)
    return judge_lookup(walk, command, command_length, default_search_path, environment, depth);
  return found;
}

[[gnu::noinline]] finding judge_script(path_walk &walk, const char (&header)[header_size],
                                       char *const *environment, unsigned depth, role as) {
  script_line line;
  if (!read_script_line(header, line)) return {verdict::trusted, as, true};
  // A relative interpreter is looked up from the working directory of whoever starts the file.
  const finding interpreter = judge_at(walk, line.interpreter, line.interpreter_length, nullptr,
                                       AT_FDCWD, environment, depth + 1);
  if (interpreter.what != verdict::trusted) return as_interpreter(interpreter);
  if (!interpreter.runs) return {verdict::trusted, as};
  if (line.argument != nullptr && names_env(line.interpreter, line.interpreter_length))
    return judge_env_command(walk, line.argument, line.argument_length, environment, depth + 1);
  return {verdict::trusted, as, true};
}

// Hands `each` every program header of the file, read a few at a time; false where they cannot
// all be read.
template <class Header, class ProgramHeader, class Each>
bool for_each_segment(int file, const Header &elf, Each each) {
  constexpr unsigned batch = 4;
  ProgramHeader segments[batch];
  for (unsigned first = 0; first < elf.e_phnum; first += batch) {
    const unsigned count = std::min(batch, elf.e_phnum - first);
    if (!read_at(file, segments, count * sizeof(ProgramHeader),
                 elf.e_phoff + std::uint64_t{first} * sizeof(ProgramHeader)))
      return false;
    for (unsigned i = 0; i < count; ++i) each(segments[i]);
  }
  return true;
}

// The file offset of the virtual address `address`, from the segments that load it; 0 for none.
template <class Header, class ProgramHeader>
std::uint64_t file_offset_of(int file, const Header &elf, std::uint64_t address) {
  std::uint64_t offset = 0;
  const auto find = [&](const ProgramHeader &segment) {
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
        address < segment.p_vaddr + segment.p_filesz)
      offset = segment.p_offset + (address - segment.p_vaddr);
  };
  return for_each_segment<Header, ProgramHeader>(file, elf, find) ? offset : 0;
}

// The loader expands `$ORIGIN` to the path of the directory that holds the program, as /proc names
// it, and opens the libraries below it by that path: so it is judged from the root, the
// directories above it included.
verdict judge_origin(path_walk &walk, int origin) {
  char *const target = walk.scratch();
  char descriptor_link[sizeof "/proc/self/fd/" + 16];
  (void)std::snprintf(descriptor_link, sizeof descriptor_link, "/proc/self/fd/%d", origin);
  const ssize_t read = readlink(descriptor_link, target, path_walk::capacity);
  if (read <= 0 || target[0] != '/') return walk.refuse_unnamed(verdict::cannot_examine);
  if (static_cast<std::size_t>(read) == path_walk::capacity)
    return walk.refuse_unnamed(verdict::too_long);
  return walk.judge(target, static_cast<std::size_t>(read));
}

// The element of an ELF file's own library path that lies at `at` in the file, of `length` bytes,
// read into the walk's buffer: `$ORIGIN` is the directory that holds the file.
verdict judge_own_library_element(path_walk &walk, int file, std::uint64_t at, std::size_t length,
                                  int origin) {
  const char *element = walk.scratch();
  for (const char *origin_name : {"$ORIGIN", "${ORIGIN}"}) {
    const std::size_t name_length = std::strlen(origin_name);
    if (length >= name_length && std::memcmp(element, origin_name, name_length) == 0 &&
        (length == name_length || element[name_length] == '/')) {
      const std::size_t skipped = length == name_length ? name_length : name_length + 1;
      if (holds_dollar(element + skipped, length - skipped))
        return walk.refuse_unnamed(verdict::holds_dollar);
      const verdict way = judge_origin(walk, origin);
      if (way != verdict::trusted) return way;
      if (!read_at(file, walk.scratch(), length, at))
        return walk.refuse_unnamed(verdict::cannot_examine);
      return judge_library_directory(walk, element + skipped, length - skipped, origin);
    }
  }
  if (holds_dollar(element, length)) return walk.refuse_unnamed(verdict::holds_dollar);
  return judge_library_directory(walk, element, length, AT_FDCWD);
}

// The directories named by an ELF file's DT_RUNPATH, or its DT_RPATH where it has none.
template <class Header, class ProgramHeader, class Dynamic>
[[gnu::noinline]] verdict judge_own_library_path(path_walk &walk, int file, int origin,
                                                 const Header &elf, std::uint64_t dynamic_offset,
                                                 std::uint64_t dynamic_size) {
  std::uint64_t strings = 0;
  std::uint64_t run_path = 0;
  std::uint64_t r_path = 0;
  bool has_run_path = false;
  bool has_r_path = false;
  constexpr std::size_t batch = 8;
  Dynamic entries[batch];
  bool ended = false;
  for (std::uint64_t at = 0; !ended && at + sizeof(Dynamic) <= dynamic_size;
       at += batch * sizeof(Dynamic)) {
    const std::size_t count = std::min<std::uint64_t>(batch, (dynamic_size - at) / sizeof(Dynamic));
    if (!read_at(file, entries, count * sizeof(Dynamic), dynamic_offset + at)) break;
    for (std::size_t i = 0; i < count && !ended; ++i) {
      const Dynamic &entry = entries[i];
      ended = entry.d_tag == DT_NULL;
      if (entry.d_tag == DT_STRTAB) strings = entry.d_un.d_ptr;
      if (entry.d_tag == DT_RUNPATH) {
        run_path = entry.d_un.d_val;
        has_run_path = true;
      }
      if (entry.d_tag == DT_RPATH) {
        r_path = entry.d_un.d_val;
        has_r_path = true;
      }
    }
  }
  if (!has_run_path && !has_r_path) return verdict::trusted;
  const std::uint64_t table = file_offset_of<Header, ProgramHeader>(file, elf, strings);
  if (table == 0) return walk.refuse_unnamed(verdict::cannot_examine);
  std::uint64_t at = table + (has_run_path ? run_path : r_path);
  for (;;) {
    char *const element = walk.scratch();
    const ssize_t read = pread(file, element, path_walk::capacity, static_cast<off_t>(at));
    if (read < 0) return walk.refuse_unnamed(verdict::cannot_examine);
    const auto available = static_cast<std::size_t>(read);
    std::size_t length = 0;
    while (length < available && element[length] != ':' && element[length] != '\0') ++length;
    if (length == path_walk::capacity) return walk.refuse_unnamed(verdict::too_long);
    const bool more = length < available && element[length] == ':';
    const verdict found = judge_own_library_element(walk, file, at, length, origin);
    if (found != verdict::trusted) return found;
    if (!more) return verdict::trusted;
    at += length + 1;
  }
}

template <class Header, class ProgramHeader, class Dynamic>
[[gnu::noinline]] finding judge_elf(path_walk &walk, int file, const char *header, role as) {
  Header elf{};
  std::memcpy(&elf, header, sizeof elf);
  // A file that the kernel refuses runs nothing.
  if (elf.e_phentsize != sizeof(ProgramHeader) || elf.e_phnum > max_program_headers)
    return {verdict::trusted, as};
  const descriptor origin(fcntl(walk.directory(), F_DUPFD_CLOEXEC, 0));
  ProgramHeader interpreter{};
  ProgramHeader dynamic{};
  // The kernel maps the loader of the first PT_INTERP; the loader reads the last PT_DYNAMIC.
  bool has_interpreter = false;
  const auto note = [&](const ProgramHeader &segment) {
    if (segment.p_type == PT_INTERP && !has_interpreter) {
      interpreter = segment;
      has_interpreter = true;
    }
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
  };
  if (!for_each_segment<Header, ProgramHeader>(file, elf, note))
    return {walk.refuse_file_reached(verdict::cannot_examine), as};
  if (has_interpreter) {
    if (interpreter.p_filesz > path_walk::capacity)
      return {walk.refuse_unnamed(verdict::too_long), role::interpreter};
    char *const path = walk.scratch();
    if (!read_at(file, path, interpreter.p_filesz, interpreter.p_offset))
      return {walk.refuse_unnamed(verdict::cannot_examine), role::interpreter};
    // The kernel maps the loader as it is, and follows nothing that the loader names in turn.
    const verdict loader = walk.judge(path, strnlen(path, interpreter.p_filesz));
    if (loader != verdict::trusted) return {loader, role::interpreter};
    if (walk.what_reached() != path_walk::reached::file) return {verdict::trusted, as};
  }
  if (dynamic.p_filesz > 0) {
    const verdict library_path = judge_own_library_path<Header, ProgramHeader, Dynamic>(
        walk, file, origin.get(), elf, dynamic.p_offset, dynamic.p_filesz);
    if (library_path != verdict::trusted) return {library_path, role::library_path};
  }
  return {verdict::trusted, as, true};
}

constexpr unsigned char native_byte_order =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// A file of another byte order runs, if at all, through an interpreter registered with
// binfmt_misc, which only root registers.
[[gnu::noinline]] finding judge_binary(path_walk &walk, int file, const char *header, role as) {
  if (static_cast<unsigned char>(header[EI_DATA]) != native_byte_order)
    return {verdict::trusted, as, true};
  if (header[EI_CLASS] == ELFCLASS64)
    return judge_elf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(walk, file, header, as);
  if (header[EI_CLASS] == ELFCLASS32)
    return judge_elf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(walk, file, header, as);
  return {verdict::trusted, as};
}

finding judge_at(path_walk &walk, const char *path, std::size_t length, const char *name, int start,
                 char *const *environment, unsigned depth) {
  const role as = depth == 0 ? role::program : role::interpreter;
  if (depth > max_interpreter_depth) return {walk.refuse_unnamed(verdict::nested_too_deep), as};
  const verdict found = walk.judge(path, length, name, start);
  // What the kernel would not start runs nothing: a file missing, a directory, one that is not
  // regular or that we may not execute, whoever may write to it, since only its owner can make it
  // executable.
  const bool runnable = walk.what_reached() == path_walk::reached::file &&
                        walk.file_name() != nullptr && S_ISREG(walk.mode_reached()) &&
                        faccessat(walk.directory(), walk.file_name(), X_OK, AT_EACCESS) == 0;
  if (found == verdict::writable_by_others && walk.what_reached() == path_walk::reached::file &&
      !runnable)
    return {verdict::trusted, as};
  if (found != verdict::trusted) return {found, as};
  if (!runnable) return {verdict::trusted, as};
  const descriptor file(openat(walk.directory(), walk.file_name(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || fstat(file.get(), &status) != 0)
    return {walk.refuse_file_reached(verdict::cannot_examine), as};
  if (!walk.reached_file(status.st_dev, status.st_ino))
    return {walk.refuse_file_reached(verdict::leads_elsewhere), as};
  char header[header_size] = {};
  const ssize_t read = pread(file.get(), header, sizeof header, 0);
  if (read < 0) return {walk.refuse_file_reached(verdict::cannot_examine), as};
  if (read >= 2 && header[0] == '#' && header[1] == '!')
    return judge_script(walk, header, environment, depth, as);
  if (static_cast<std::size_t>(read) >= sizeof(Elf64_Ehdr) &&
      std::memcmp(header, ELFMAG, SELFMAG) == 0)
    return judge_binary(walk, file.get(), header, as);
  return {verdict::trusted, as, true};
}

// Beside each directory on its path, glibc's loader looks in subdirectories for its legacy
// capabilities, nested a few levels deep: tls, the machine's platform (AT_PLATFORM, or one that
// glibc puts in its place for the processor, such as haswell) and capabilities. Those of every
// machine the daemon is built for are judged, since an emulated daemon starts this machine's
// programs; names that a directory does not hold cost a lookup each.
constexpr const char *legacy_subdirectories[] = {"tls",      "x86_64",   "haswell",
                                                 "xeon_phi", "avx512_1", "aarch64"};
constexpr unsigned legacy_depth = 4;

verdict judge_legacy_subdirectories(path_walk &walk, int searched, unsigned depth);

verdict judge_legacy_subdirectory(path_walk &walk, int searched, const char *name, unsigned depth) {
  const verdict found = walk.judge(name, searched);
  if (found != verdict::trusted || walk.what_reached() != path_walk::reached::directory)
    return found;
  const descriptor deeper(fcntl(walk.directory(), F_DUPFD_CLOEXEC, 0));
  if (!deeper.valid()) return walk.refuse_unnamed(verdict::cannot_examine);
  return judge_legacy_subdirectories(walk, deeper.get(), depth + 1);
}

verdict judge_legacy_subdirectories(path_walk &walk, int searched, unsigned depth) {
  if (depth == legacy_depth) return verdict::trusted;
  for (const char *name : legacy_subdirectories) {
    const verdict found = judge_legacy_subdirectory(walk, searched, name, depth);
    if (found != verdict::trusted) return found;
  }
  // The kernel hands the platform's name over as an address.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto *platform = reinterpret_cast<const char *>(getauxval(AT_PLATFORM));
  if (platform == nullptr ||
      std::any_of(std::begin(legacy_subdirectories), std::end(legacy_subdirectories),
                  [platform](const char *name) { return std::strcmp(name, platform) == 0; }))
    return verdict::trusted;
  return judge_legacy_subdirectory(walk, searched, platform, depth);
}

// glibc-hwcaps and every directory in it, where the loader looks in those that the machine
// supports.
[[gnu::noinline]] verdict judge_capability_subdirectories(path_walk &walk, int searched) {
  const verdict found = walk.judge("glibc-hwcaps", searched);
  if (found != verdict::trusted || walk.what_reached() != path_walk::reached::directory)
    return found;
  const descriptor listed(
      openat(walk.directory(), ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  if (!listed.valid()) return walk.refuse_here(verdict::cannot_examine);
  alignas(dirent64) char entries[sizeof(dirent64) + 32];
  for (;;) {
    const ssize_t read = getdents64(listed.get(), entries, sizeof entries);
    if (read < 0) return walk.refuse_unnamed(verdict::cannot_examine);
    if (read == 0) return verdict::trusted;
    for (ssize_t at = 0; at < read;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      const verdict inside = walk.judge(entry->d_name, listed.get());
      if (inside != verdict::trusted) return inside;
    }
  }
}

}  // namespace

bool holds_dollar(const char *text, std::size_t length) {
  return std::memchr(text, '$', length) != nullptr;
}

finding judge_program(path_walk &walk, const char *path, std::size_t length, const char *name,
                      int start, char *const *environment) {
  return judge_at(walk, path, length, name, start, environment, 0);
}

verdict judge_library_directory(path_walk &walk, const char *path, std::size_t length, int start) {
  const verdict found = walk.judge(path, length, nullptr, start);
  if (found != verdict::trusted || walk.what_reached() != path_walk::reached::directory)
    return found;
  const descriptor searched(fcntl(walk.directory(), F_DUPFD_CLOEXEC, 0));
  if (!searched.valid()) return walk.refuse_unnamed(verdict::cannot_examine);
  const verdict subdirectories = judge_legacy_subdirectories(walk, searched.get(), 0);
  if (subdirectories != verdict::trusted) return subdirectories;
  return judge_capability_subdirectories(walk, searched.get());
}
