#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "watchdog.h"

namespace daemon_test {
namespace {

// Files that another user could plant where the daemon looks for what it runs with its own
// credentials: a `ps` or `grep`, a library, an interpreter, a loader. Each case lays its files out
// in the scratch directory, which the daemon sees through directories that others cannot write to,
// and runs twice: with the layout that the rule refuses, where the planted file must never run
// while the checks go on and the companion is started wherever its own walk allows; and mended,
// where the planted file must run, so that no case can pass because its plant was never reachable.
constexpr auto open_to_others = fs::perms::all | fs::perms::sticky_bit;
constexpr auto owner_alone_writes = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec;
constexpr char daemon_program[] = "tovrel-watchdog-short-period";

struct layout {
  fs::path scratch;  // as the test sees it
  std::string view;  // the scratch directory as the daemon sees it
  bool mended;

  fs::path operator/(const std::string &name) const { return scratch / name; }
  std::string seen(const std::string &name) const { return view + "/" + name; }
  // A directory that others may write to, unless the layout is mended.
  fs::path planting_directory(const std::string &name) const {
    fs::create_directories(scratch / name);
    fs::permissions(scratch / name, mended ? owner_alone_writes : open_to_others);
    return scratch / name;
  }
  fs::path safe_directory(const std::string &name) const {
    fs::create_directories(scratch / name);
    fs::permissions(scratch / name, owner_alone_writes);
    return scratch / name;
  }
};

using settings = std::vector<std::pair<std::string, std::string>>;

struct plant_case {
  const char *label;
  // Lays the case out and returns what the invoker adds to the daemon's environment.
  std::function<settings(const layout &)> arrange;
  std::string marker;       // in the scratch directory: where the planted file notes that it ran
  std::string check_line;   // said once where the check leaves an element out; VIEW for the view
  std::string launch_line;  // said instead of every launch; none: the companion is started
  bool needs_namespace = false;      // the plant names /mnt/scratch itself
  bool needs_locale = false;         // the planted locale and its conversion module
  bool needs_legacy_search = false;  // the loader's search of tls and the platform's subdirectory
  const char *work = "work";         // the daemon's working directory, in the scratch directory
  const char *only_on = nullptr;     // the one machine whose loader searches where it plants
};

void PrintTo(const plant_case &c, std::ostream *os) { *os << c.label; }

std::string with_view(std::string line, const std::string &view) {
  for (auto at = line.find("VIEW"); at != std::string::npos; at = line.find("VIEW", at))
    line.replace(at, 4, view);
  return line;
}

// Whether anything other than the daemon itself noted in `marker` that it ran: a dynamically
// linked daemon loads what LD_PRELOAD names before any of its code runs, and only its own
// environment could have spared it that.
bool ran(const fs::path &marker) {
  const std::string notes = read_file(marker);
  return !notes.empty() &&
         notes != repeated(std::string(daemon_program) + "\n", count_of(notes, "\n"));
}

// A program that notes its run in `marker`, then does what `real` does.
std::string planted_program(const std::string &marker, const char *real) {
  return "echo ran >> '" + marker + "'\nexec " + real + " \"$@\"\n";
}

void plant_library(const fs::path &at) { fs::copy_file(fs::path(PLANTS) / "libpcre2-8.so.0", at); }

const std::string companion_body = "echo launched >> launches\n";

// grep converts text of the planted locale's character set with a module that the C library
// finds along GCONV_PATH; the locale itself, along LOCPATH, is what leads it there.
bool locale_planted() { return fs::exists(fs::path(PLANTS) / "gconv" / "ISO8859-1.so"); }

void plant_conversion_module(const fs::path &directory) {
  fs::copy_file(fs::path(PLANTS) / "gconv" / "ISO8859-1.so", directory / "ISO8859-1.so");
  test_support::write_file(directory / "gconv-modules",
                           "module INTERNAL ISO-8859-1// ISO8859-1 1\n"
                           "module ISO-8859-1// INTERNAL ISO8859-1 1\n");
}

void plant_locale(const fs::path &directory) {
  fs::copy(fs::path(PLANTS) / "locale", directory, fs::copy_options::recursive);
}

// Plants the locale in one directory of the layout and the module in another, both made already,
// and names them to grep.
settings locale_and_module(const layout &l, const std::string &locale, const std::string &modules) {
  plant_locale(l / locale);
  plant_conversion_module(l / modules);
  return settings{
      {"LOCPATH", l.seen(locale)}, {"LC_ALL", PLANTED_LOCALE}, {"GCONV_PATH", l.seen(modules)}};
}

// Adds one more entry NAME=VALUE to the environment, after any that sets NAME already.
void add_entry(const std::string &name, const std::string &value) {
  static std::vector<char *> entries;
  static std::string added;
  added = name + "=" + value;
  entries.clear();
  for (char **entry = environ; *entry != nullptr; ++entry) entries.push_back(*entry);
  entries.push_back(added.data());
  entries.push_back(nullptr);
  environ = entries.data();
}

// Sets a variable of the daemon's environment in the invoker; a name that begins with + adds an
// entry beside the one that sets it. The AArch64 tests have the emulator set LD_LIBRARY_PATH for
// the daemon (QEMU_SET_ENV), over what it was given, so that the daemon loads the cross
// toolchain's libraries: there the case's path follows that one.
void set_for_daemon(const std::string &name, const std::string &value) {
  if (name.starts_with("+")) {
    add_entry(name.substr(1), value);
    return;
  }
  const std::string emulator_sets = "LD_LIBRARY_PATH=";
  const char *emulator = std::getenv("QEMU_SET_ENV");
  if (name == "LD_LIBRARY_PATH" && emulator != nullptr &&
      std::string(emulator).starts_with(emulator_sets)) {
    const std::string emulated = std::string(emulator) + ":" + value;
    setenv("QEMU_SET_ENV", emulated.c_str(), 1);
  }
  setenv(name.c_str(), value.c_str(), 1);
}

using twin = std::tuple<plant_case, bool>;

class Planted : public testing::TestWithParam<twin> {};

TEST_P(Planted, RunsOnlyWhereTheRulePassesIt) {
  const plant_case &c = std::get<0>(GetParam());
  const bool mended = std::get<1>(GetParam());
  if (c.needs_legacy_search && HOST_LOADER_LEGACY == 0)
    GTEST_SKIP() << "this machine's loader no longer searches tls and the platform's subdirectory";
  if (c.needs_locale && !locale_planted())
    GTEST_SKIP() << "no planted locale: Debian's locales package is missing";
  if (c.only_on != nullptr && std::string(c.only_on) != HOST_PLATFORM)
    GTEST_SKIP() << "the loader of this machine never searches there";
  if (c.needs_namespace && !process_tables_of_their_own())
    GTEST_SKIP() << "the plant names /mnt/scratch, which only a namespace can show";
  const scratch_dir scratch;
  if (!daemon_view_trusted(scratch.path()))
    GTEST_SKIP() << "others can write on the way to " << scratch.path();
  const layout where{scratch.path(), daemon_view(scratch.path()).string(), mended};
  const fs::path work = where.safe_directory(c.work);
  write_script(work / "tovrel", companion_body);
  const settings added = c.arrange(where);
  // The emulator sets LD_LIBRARY_PATH for the daemon over every entry it was given.
  if (RUNS_UNDER_EMULATION && std::any_of(added.begin(), added.end(), [](const auto &setting) {
        return setting.first == "+LD_LIBRARY_PATH";
      }))
    GTEST_SKIP() << "the emulator sets LD_LIBRARY_PATH over the entries given";

  const watchdog daemon(work, {.log_dir = scratch.path(),
                               .prepare =
                                   [added] {
                                     for (const auto &[name, value] : added)
                                       set_for_daemon(name, value);
                                   },
                               .scratch_at_mnt = true,
                               .enter_at = where.seen(c.work)});

  const auto checks = [&] { return count_of(read_file(scratch / "out.log"), "ps -A | grep"); };
  ASSERT_TRUE(eventually([&] { return checks() >= 4; }));
  const std::string check_line = with_view(c.check_line, where.view) + "\n";
  const std::string launch_line = with_view(c.launch_line, where.view) + "\n";
  if (mended) {
    EXPECT_TRUE(eventually([&] { return ran(scratch / c.marker); }))
        << "the planted file never ran where the rule passes it, so the case shows nothing";
    EXPECT_EQ(read_file(scratch / "out.log").find("writable by others"), std::string::npos);
    return;
  }
  const std::string log = read_file(scratch / "out.log");
  EXPECT_FALSE(ran(scratch / c.marker)) << read_file(scratch / c.marker);
  if (!c.check_line.empty()) {
    EXPECT_EQ(count_of(log, check_line), 1U) << log;
  }
  if (c.launch_line.empty()) {
    EXPECT_TRUE(eventually([&] { return launches(work) >= 2; })) << log;
  } else {
    EXPECT_GE(count_of(log, "process not found\n" + launch_line), 3U) << log;
    EXPECT_EQ(launches(work), 0U);
  }
}

const plant_case cases[] = {
    {"PsInADirectoryOthersCanWrite",
     [](const layout &l) {
       write_script(l.planting_directory("evil") / "ps",
                    planted_program(l.seen("evil/ps.ran"), "/bin/ps"));
       return settings{{"PATH", l.seen("evil") + ":" + standard_search_path}};
     },
     "evil/ps.ran",
     "PATH element VIEW/evil is writable by others at VIEW/evil, left out of the check", ""},
    {"GrepThroughALinkToAFileOthersCanWrite",
     [](const layout &l) {
       const fs::path grep = l.safe_directory("open") / "grep";
       write_script(grep, planted_program(l.seen("open/grep.ran"), "/bin/grep"));
       if (!l.mended) fs::permissions(grep, fs::perms::all);
       fs::create_symlink("../open/grep", l.safe_directory("bin") / "grep");
       return settings{{"PATH", l.seen("bin") + ":" + standard_search_path}};
     },
     "open/grep.ran",
     "PATH element VIEW/bin is writable by others at VIEW/open/grep, left out of the check", ""},
    // The working directory again, by an absolute name; the launch refuses it by its own.
    {"PsInTheWorkingDirectoryByItsProcName",
     [](const layout &l) {
       write_script(l.planting_directory("work") / "ps",
                    planted_program(l.seen("work/ps.ran"), "/bin/ps"));
       return settings{{"PATH", "/proc/self/cwd:" + standard_search_path}};
     },
     "work/ps.ran",
     "PATH element /proc/self/cwd is writable by others at VIEW/work, left out of the check",
     "directory is writable by others"},
    // What LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/opt/vendor/lib gives where it was unset: an empty
    // element, the working directory, which the check never takes; mended, the same directory by
    // its absolute name.
    {"LibraryOnAnEmptyElementOfTheLoaderPath",
     [](const layout &l) {
       plant_library(l.planting_directory("work") / "libpcre2-8.so.0");
       return settings{
           {"LD_LIBRARY_PATH", (l.mended ? l.seen("work") : "") + ":/nonexistent/vendor/lib"}};
     },
     "work/libpcre2-8.so.0.ran", "", "directory is writable by others"},
    {"LibraryInARelativeDirectory",
     [](const layout &l) {
       plant_library(l.safe_directory("work/lib") / "libpcre2-8.so.0");
       return settings{{"LD_LIBRARY_PATH",
                        (l.mended ? l.seen("work/lib") : "lib") + ":/nonexistent/vendor/lib"}};
     },
     "work/lib/libpcre2-8.so.0.ran", "", ""},
    {"LibraryInADirectoryOthersCanWrite",
     [](const layout &l) {
       plant_library(l.planting_directory("evil") / "libpcre2-8.so.0");
       return settings{{"LD_LIBRARY_PATH", l.seen("evil")}};
     },
     "evil/libpcre2-8.so.0.ran",
     "LD_LIBRARY_PATH element VIEW/evil is writable by others at VIEW/evil, left out of the check",
     "LD_LIBRARY_PATH element VIEW/evil is writable by others at VIEW/evil"},
    // The loader splits its path at semicolons as well as colons.
    {"LibraryInADirectoryAfterASemicolon",
     [](const layout &l) {
       plant_library(l.planting_directory("evil") / "libpcre2-8.so.0");
       return settings{{"LD_LIBRARY_PATH", "/nonexistent/vendor/lib;" + l.seen("evil")}};
     },
     "evil/libpcre2-8.so.0.ran",
     "LD_LIBRARY_PATH element VIEW/evil is writable by others at VIEW/evil, left out of the check",
     "LD_LIBRARY_PATH element VIEW/evil is writable by others at VIEW/evil"},
    // Subdirectories within subdirectories, for the loader's legacy capabilities.
    {"LibraryTwoSubdirectoriesDown",
     [](const layout &l) {
       l.safe_directory("lib/tls");
       plant_library(l.planting_directory(std::string("lib/tls/") + HOST_PLATFORM) /
                     "libpcre2-8.so.0");
       return settings{{"LD_LIBRARY_PATH", l.seen("lib")}};
     },
     std::string("lib/tls/") + HOST_PLATFORM + "/libpcre2-8.so.0.ran",
     std::string("LD_LIBRARY_PATH element VIEW/lib is writable by others at VIEW/lib/tls/") +
         HOST_PLATFORM + ", left out of the check",
     std::string("LD_LIBRARY_PATH element VIEW/lib is writable by others at VIEW/lib/tls/") +
         HOST_PLATFORM,
     false, false, true},
    {"LibraryInASubdirectoryThatTheLoaderSearches",
     [](const layout &l) {
       l.safe_directory("lib");
       plant_library(l.planting_directory("lib/tls") / "libpcre2-8.so.0");
       return settings{{"LD_LIBRARY_PATH", l.seen("lib")}};
     },
     "lib/tls/libpcre2-8.so.0.ran",
     "LD_LIBRARY_PATH element VIEW/lib is writable by others at VIEW/lib/tls, left out of the "
     "check",
     "LD_LIBRARY_PATH element VIEW/lib is writable by others at VIEW/lib/tls", false, false, true},
    // The loader looks in glibc-hwcaps/ for the subdirectories this machine supports; x86-64-v2 is
    // the least of them, and an AArch64 C library of this age has none.
    {"LibraryInAGlibcHwcapsSubdirectory",
     [](const layout &l) {
       l.safe_directory("lib/glibc-hwcaps");
       plant_library(l.planting_directory("lib/glibc-hwcaps/x86-64-v2") / "libpcre2-8.so.0");
       return settings{{"LD_LIBRARY_PATH", l.seen("lib")}};
     },
     "lib/glibc-hwcaps/x86-64-v2/libpcre2-8.so.0.ran",
     "LD_LIBRARY_PATH element VIEW/lib is writable by others at VIEW/lib/glibc-hwcaps/x86-64-v2, "
     "left out of the check",
     "LD_LIBRARY_PATH element VIEW/lib is writable by others at VIEW/lib/glibc-hwcaps/x86-64-v2",
     false, false, false, "work", "x86_64"},
    // The loader reads the last of two entries, getenv the first.
    {"LibraryInTheLastOfTwoLoaderPaths",
     [](const layout &l) {
       plant_library(l.planting_directory("evil") / "libpcre2-8.so.0");
       return settings{{"LD_LIBRARY_PATH", "/nonexistent/vendor/lib"},
                       {"+LD_LIBRARY_PATH", l.seen("evil")}};
     },
     "evil/libpcre2-8.so.0.ran",
     "LD_LIBRARY_PATH element VIEW/evil is writable by others at VIEW/evil, left out of the check",
     "LD_LIBRARY_PATH element VIEW/evil is writable by others at VIEW/evil"},
    // The loader expands $PLATFORM, as it does $ORIGIN and $LIB, so the text is not the directory
    // that it searches; mended, the directory by its own name.
    {"LibraryInADirectoryThatTheLoaderExpands",
     [](const layout &l) {
       l.safe_directory("lib");
       plant_library(l.safe_directory(std::string("lib/") + HOST_PLATFORM) / "libpcre2-8.so.0");
       return settings{{"LD_LIBRARY_PATH", l.seen(l.mended ? std::string("lib/") + HOST_PLATFORM
                                                           : std::string("lib/$PLATFORM"))}};
     },
     std::string("lib/") + HOST_PLATFORM + "/libpcre2-8.so.0.ran",
     "LD_LIBRARY_PATH element VIEW/lib/$PLATFORM cannot be examined: it holds $, left out of the "
     "check",
     "LD_LIBRARY_PATH element VIEW/lib/$PLATFORM cannot be examined: it holds $"},
    // A relative element, which the check never takes, from a working directory where others may
    // write to it; mended, the same directory, of the owner alone, by its absolute name. The
    // working directory is daemon/, a name that reads as no path of the build machine.
    {"LibraryInARelativeDirectoryOthersCanWrite",
     [](const layout &l) {
       plant_library(l.planting_directory("daemon/lib") / "libpcre2-8.so.0");
       return settings{{"LD_LIBRARY_PATH", l.mended ? l.seen("daemon/lib") : "lib"}};
     },
     "daemon/lib/libpcre2-8.so.0.ran", "",
     "LD_LIBRARY_PATH element lib is writable by others at VIEW/daemon/lib", false, false, false,
     "daemon"},
    // A library named without a slash is looked up along the loader's path, which is judged.
    {"PreloadedByNameFromADirectoryOthersCanWrite",
     [](const layout &l) {
       plant_library(l.planting_directory("evil") / "libplanted.so");
       return settings{{"LD_PRELOAD", "libplanted.so"},
                       {"LD_LIBRARY_PATH", l.seen("evil")},
                       {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
     },
     "evil/libplanted.so.ran",
     "LD_LIBRARY_PATH element VIEW/evil is writable by others at VIEW/evil, left out of the check",
     "LD_LIBRARY_PATH element VIEW/evil is writable by others at VIEW/evil"},
    // The launch leaves both to tovrel; its shell reads neither.
    {"ConversionModuleInADirectoryOthersCanWrite",
     [](const layout &l) {
       l.safe_directory("locale");
       l.planting_directory("evil");
       return locale_and_module(l, "locale", "evil");
     },
     "evil/ISO8859-1.so.ran",
     "GCONV_PATH element VIEW/evil is writable by others at VIEW/evil, left out of the check", "",
     false, true},
    {"LocaleInADirectoryOthersCanWrite",
     [](const layout &l) {
       l.planting_directory("evil");
       l.safe_directory("gconv");
       return locale_and_module(l, "evil", "gconv");
     },
     "gconv/ISO8859-1.so.ran",
     "LOCPATH element VIEW/evil is writable by others at VIEW/evil, left out of the check", "",
     false, true},
    // The sanitizers' runtime must otherwise come first among the libraries of the daemon itself.
    {"PreloadedLibraryOthersCanWrite",
     [](const layout &l) {
       plant_library(l.planting_directory("evil") / "libplanted.so");
       return settings{{"LD_PRELOAD", l.seen("evil/libplanted.so")},
                       {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
     },
     "evil/libplanted.so.ran",
     "LD_PRELOAD element VIEW/evil/libplanted.so is writable by others at VIEW/evil, left out of "
     "the check",
     "LD_PRELOAD element VIEW/evil/libplanted.so is writable by others at VIEW/evil"},
    {"AuditLibraryOthersCanWrite",
     [](const layout &l) {
       plant_library(l.planting_directory("evil") / "libplanted.so");
       return settings{{"LD_AUDIT", l.seen("evil/libplanted.so")},
                       {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
     },
     "evil/libplanted.so.ran",
     "LD_AUDIT element VIEW/evil/libplanted.so is writable by others at VIEW/evil, left out of the "
     "check",
     "LD_AUDIT element VIEW/evil/libplanted.so is writable by others at VIEW/evil"},
    {"InterpreterInADirectoryOthersCanWrite",
     [](const layout &l) {
       write_script(l.planting_directory("evil") / "interp",
                    planted_program(l.seen("evil/interp.ran"), "/bin/sh"));
       test_support::write_file(l / "work/tovrel",
                                "#!" + l.seen("evil/interp") + "\n" + companion_body);
       return settings{};
     },
     "evil/interp.ran", "", "interpreter of tovrel is writable by others at VIEW/evil"},
    {"InterpreterThatEnvLooksUp",
     [](const layout &l) {
       write_script(l.planting_directory("evil") / "tovrel-interp",
                    planted_program(l.seen("evil/tovrel-interp.ran"), "/bin/sh"));
       test_support::write_file(l / "work/tovrel",
                                "#!/usr/bin/env tovrel-interp\n" + companion_body);
       return settings{{"PATH", l.seen("evil") + ":" + standard_search_path}};
     },
     "evil/tovrel-interp.ran",
     "PATH element VIEW/evil is writable by others at VIEW/evil, left out of the check",
     "interpreter of tovrel is writable by others at VIEW/evil"},
    // Scripts whose interpreter is a script, five levels below tovrel where the kernel runs four
    // and a binary; mended, one level fewer. Nothing is planted: the walk must go exactly as deep.
    {"InterpretersNestedDeeperThanTheKernelGoes",
     [](const layout &l) {
       const int levels = l.mended ? 4 : 5;
       const fs::path chain = l.safe_directory("chain");
       for (int level = 1; level <= levels; ++level) {
         const std::string next = level < levels
                                      ? "#!" + l.seen("chain/" + std::to_string(level + 1)) + "\n"
                                      : "#!/bin/sh\necho ran >> '" + l.seen("chain/ran") + "'\n";
         test_support::write_file(chain / std::to_string(level), next);
         fs::permissions(chain / std::to_string(level), owner_alone_writes);
       }
       test_support::write_file(l / "work/tovrel", "#!" + l.seen("chain/1") + "\n");
       return settings{};
     },
     "chain/ran", "", "interpreter of tovrel cannot be examined: interpreters nested too deep"},
    // dash keeps the last of two PATH entries for what it starts, where getenv finds the first.
    {"InterpreterThatEnvLooksUpAlongTheLastOfTwoSearchPaths",
     [](const layout &l) {
       write_script(l.planting_directory("evil") / "tovrel-interp",
                    planted_program(l.seen("evil/tovrel-interp.ran"), "/bin/sh"));
       test_support::write_file(l / "work/tovrel",
                                "#!/usr/bin/env tovrel-interp\n" + companion_body);
       return settings{{"+PATH", l.seen("evil") + ":" + standard_search_path}};
     },
     "evil/tovrel-interp.ran",
     "PATH element VIEW/evil is writable by others at VIEW/evil, left out of the check",
     "interpreter of tovrel is writable by others at VIEW/evil"},
    // env -S with a search path of its own; mended, the same program on the search path given.
    {"InterpreterThatEnvLooksUpAlongASearchPathOfItsOwn",
     [](const layout &l) {
       write_script(l.planting_directory("evil") / "tovrel-interp",
                    planted_program(l.seen("evil/tovrel-interp.ran"), "/bin/sh"));
       const std::string own = l.mended ? "" : "PATH=" + l.seen("evil") + ":/usr/bin:/bin ";
       test_support::write_file(l / "work/tovrel",
                                "#!/usr/bin/env -S " + own + "tovrel-interp\n" + companion_body);
       return l.mended ? settings{{"PATH", l.seen("evil") + ":" + standard_search_path}}
                       : settings{};
     },
     "evil/tovrel-interp.ran", "", "interpreter of tovrel cannot be examined"},
    // dash reads a file that a PATH element with %func leads to as shell code; mended, the same
    // file is a program in a directory of the search path.
    {"PsSourcedThroughAnElementWithAnOption",
     [](const layout &l) {
       write_script(l.planting_directory("evil") / "ps",
                    planted_program(l.seen("evil/ps.ran"), "/bin/ps"));
       return settings{
           {"PATH", l.seen("evil") + (l.mended ? "" : "%func") + ":" + standard_search_path}};
     },
     "evil/ps.ran",
     "PATH element VIEW/evil%func cannot be examined: it holds %, left out of the check", ""},
    // The loader takes $ORIGIN from the path of tovrel's directory, through the directories above.
    {"LibraryPathOfAnElfCompanionFromItsOrigin",
     [](const layout &l) {
       l.planting_directory("open");
       fs::copy_file(fs::path(PLANTS) / "libtovrel-needed.so",
                     l.safe_directory("open/daemon/lib") / "libtovrel-needed.so");
       fs::copy_file(fs::path(PLANTS) / "companion-with-origin", l / "open/daemon/tovrel",
                     fs::copy_options::overwrite_existing);
       return settings{};
     },
     "open/daemon/lib/libtovrel-needed.so.ran", "",
     "library path of tovrel is writable by others at VIEW/open", false, false, false,
     "open/daemon"},
    // An ELF companion whose loader is a copy of this machine's own: it runs only through it.
    {"LoaderOfAnElfCompanion",
     [](const layout &l) {
       fs::copy_file(HOST_LOADER, l.planting_directory("loader") / "ld.so");
       fs::copy_file(fs::path(PLANTS) / "companion-with-loader", l / "work/tovrel",
                     fs::copy_options::overwrite_existing);
       return settings{};
     },
     "work/launches", "", "interpreter of tovrel is writable by others at /mnt/scratch/loader",
     true},
    {"LibraryPathOfAnElfCompanion",
     [](const layout &l) {
       fs::copy_file(fs::path(PLANTS) / "libtovrel-needed.so",
                     l.planting_directory("runpath") / "libtovrel-needed.so");
       fs::copy_file(fs::path(PLANTS) / "companion-with-runpath", l / "work/tovrel",
                     fs::copy_options::overwrite_existing);
       return settings{};
     },
     "runpath/libtovrel-needed.so.ran", "",
     "library path of tovrel is writable by others at /mnt/scratch/runpath", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Planted,
                         testing::Combine(testing::ValuesIn(cases), testing::Bool()),
                         [](const testing::TestParamInfo<twin> &param) {
                           return std::string(std::get<0>(param.param).label) +
                                  (std::get<1>(param.param) ? "Mended" : "Refused");
                         });

// Permissions change while the daemon runs: each check judges the search path anew, so a `ps`
// that ran while only its owner could write to its directory stops running as soon as others can,
// and runs again once that is mended.
TEST(PlantedAsPermissionsChange, EachCheckJudgesTheSearchPathAnew) {
  const scratch_dir scratch;
  if (!daemon_view_trusted(scratch.path()))
    GTEST_SKIP() << "others can write on the way to " << scratch.path();
  const layout where{scratch.path(), daemon_view(scratch.path()).string(), true};
  const fs::path work = where.safe_directory("work");
  write_script(work / "tovrel", companion_body);
  const fs::path evil = where.safe_directory("evil");
  write_script(evil / "ps", planted_program(where.seen("evil/ps.ran"), "/bin/ps"));
  const std::string search_path = where.seen("evil") + ":" + standard_search_path;

  const watchdog daemon(work, {.log_dir = scratch.path(),
                               .prepare = [search_path] { setenv("PATH", search_path.c_str(), 1); },
                               .scratch_at_mnt = true,
                               .enter_at = where.seen("work")});

  const auto runs = [&] { return count_of(read_file(scratch / "evil/ps.ran"), "ran"); };
  const auto checks = [&] { return count_of(read_file(scratch / "out.log"), "ps -A | grep"); };
  ASSERT_TRUE(eventually([&] { return runs() >= 2; })) << "the plant never ran, mended";

  fs::permissions(evil, open_to_others);
  const std::string left_out = "PATH element " + where.seen("evil") + " is writable by others at " +
                               where.seen("evil") + ", left out of the check\n";
  ASSERT_TRUE(eventually([&] { return count_of(read_file(scratch / "out.log"), left_out) == 1; }));
  const std::size_t runs_when_refused = runs();
  const std::size_t checks_when_refused = checks();
  ASSERT_TRUE(eventually([&] { return checks() >= checks_when_refused + 3; }));
  EXPECT_EQ(runs(), runs_when_refused) << "the plant ran after others could write to it";

  fs::permissions(evil, owner_alone_writes);
  EXPECT_TRUE(eventually([&] { return runs() > runs_when_refused; }))
      << "the mended directory was never taken again";
}

}  // namespace
}  // namespace daemon_test
