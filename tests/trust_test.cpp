#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "table.h"
#include "watchdog.h"

namespace daemon_test {
namespace {

constexpr auto safe_directory = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;
constexpr auto world_writable = fs::perms::others_write;

// What the daemon trusts before it starts ./tovrel. The daemon runs in work/ of the scratch
// directory, beside a directory open/ that starts out as safe as work/; its logs stay in the
// scratch directory. Links are relative, since the scratch directory itself lies in a directory
// that others may write to. Refused rows must never start the companion, say why at every check
// before anyone else could act, and start it once the permissions are mended and a companion that
// the row took away is put back where the path leads.
struct trust_case {
  const char *label;
  std::function<void(const fs::path &scratch)> arrange;
  std::string refusal;       // the line said instead of a launch; empty where the companion starts
  const char *at = nullptr;  // what the line names to mend, within the scratch directory
  const char *put_back_at = "open/tovrel";  // where a companion taken away goes when mended
};

// The line said instead of a launch, naming `at` in the scratch directory where it is given.
std::string refusal_line(const trust_case &c, const fs::path &scratch) {
  if (c.at == nullptr) return c.refusal;
  return c.refusal + " at " + (fs::canonical(scratch) / c.at).string();
}

void PrintTo(const trust_case &c, std::ostream *os) { *os << c.label; }

void add_permissions(const fs::path &path, fs::perms added) {
  fs::permissions(path, added, fs::perm_options::add);
}

// Makes `from`, a path within the scratch directory, a link to `target`.
void link(const fs::path &scratch, const char *from, const char *target) {
  fs::create_symlink(target, scratch / from);
}

void make_safe_directory(const fs::path &path) {
  fs::create_directory(path);
  fs::permissions(path, safe_directory);
}

void take_companion_away(const fs::path &scratch) {
  fs::rename(scratch / "work" / "tovrel", scratch / "taken-away");
}

// tovrel in work/ becomes a link to open/tovrel.
void link_into_open(const fs::path &scratch) {
  fs::rename(scratch / "work" / "tovrel", scratch / "open" / "tovrel");
  link(scratch, "work/tovrel", "../open/tovrel");
}

// Puts back a companion that the row took away, then takes every write permission from others
// again, on both directories and on the companion.
void mend(const fs::path &scratch, const trust_case &c) {
  if (fs::exists(scratch / "taken-away")) {
    fs::create_directories((scratch / c.put_back_at).parent_path());
    fs::rename(scratch / "taken-away", scratch / c.put_back_at);
  }
  for (const char *name : {"work", "open", "work/tovrel"})
    fs::permissions(scratch / name, world_writable, fs::perm_options::remove);
}

// The first `cycles` checks each said `refusal` instead of a launch, in the scratch directory's
// log.
void expect_refused_cycles(const fs::path &scratch, const std::string &refusal,
                           std::size_t cycles) {
  const std::string refused_cycle = cycle_absent + refusal + "\n";
  ASSERT_TRUE(
      eventually([&] { return count_of(read_file(scratch / "out.log"), "\n") >= 3 * cycles; }));
  EXPECT_EQ(beginning_of(read_file(scratch / "out.log"), repeated(refused_cycle, cycles)),
            repeated(refused_cycle, cycles));
}

class Trust : public testing::TestWithParam<trust_case> {};

TEST_P(Trust, OnlyACompanionThatOthersCannotReplaceIsStarted) {
  const trust_case &c = GetParam();
  const scratch_dir scratch;
  for (const char *name : {"work", "open"}) {
    fs::create_directory(scratch / name);
    fs::permissions(scratch / name, safe_directory);
  }
  write_script(scratch / "work" / "tovrel",
               "echo launched >> '" + (scratch / "launches").string() + "'\n");
  c.arrange(scratch.path());

  const watchdog daemon(scratch / "work", {.log_dir = scratch.path()});

  if (c.refusal.empty()) {
    EXPECT_TRUE(eventually([&] { return launches(scratch) >= 2; }));
    EXPECT_EQ(read_file(scratch / "out.log").find("writable"), std::string::npos);
    return;
  }
  expect_refused_cycles(scratch.path(), refusal_line(c, scratch.path()), 3);
  EXPECT_EQ(launches(scratch), 0U) << "a companion that others can replace was started";
  mend(scratch.path(), c);
  EXPECT_TRUE(eventually([&] { return launches(scratch) >= 1; }))
      << "the companion was not started once its permissions were mended";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trust,
    testing::Values(
        trust_case{
            "WorldWritableCompanion",
            [](const fs::path &s) { add_permissions(s / "work" / "tovrel", world_writable); },
            "tovrel is writable by others", "work/tovrel"},
        trust_case{"WorldWritableDirectory",
                   [](const fs::path &s) { add_permissions(s / "work", world_writable); },
                   "directory is writable by others"},
        trust_case{"StickyWorldWritableDirectory",
                   [](const fs::path &s) {
                     add_permissions(s / "work", world_writable | fs::perms::sticky_bit);
                   },
                   "directory is writable by others"},
        trust_case{"LinkToAWorldWritableCompanion",
                   [](const fs::path &s) {
                     link_into_open(s);
                     add_permissions(s / "open" / "tovrel", world_writable);
                   },
                   "tovrel is writable by others", "open/tovrel"},
        trust_case{"LinkIntoAWorldWritableDirectory",
                   [](const fs::path &s) {
                     link_into_open(s);
                     add_permissions(s / "open", world_writable);
                   },
                   "tovrel is writable by others", "open"},
        // Others could create the missing file between the check and the launch.
        trust_case{"DanglingLinkIntoAWorldWritableDirectory",
                   [](const fs::path &s) {
                     take_companion_away(s);
                     link(s, "work/tovrel", "../open/tovrel");
                     add_permissions(s / "open", world_writable);
                   },
                   "tovrel is writable by others", "open"},
        // Others could put a link of their own in place of open/current.
        trust_case{"LinkThroughAWorldWritableDirectoryToASafeOne",
                   [](const fs::path &s) {
                     make_safe_directory(s / "release");
                     fs::rename(s / "work" / "tovrel", s / "release" / "tovrel");
                     link(s, "open/current", "../release/tovrel");
                     link(s, "work/tovrel", "../open/current");
                     add_permissions(s / "open", world_writable);
                   },
                   "tovrel is writable by others", "open"},
        // Others could make the missing directory, and their own tovrel in it.
        trust_case{"LinkIntoAMissingDirectoryOfAStickyWorldWritableOne",
                   [](const fs::path &s) {
                     take_companion_away(s);
                     link(s, "work/tovrel", "../open/release/tovrel");
                     add_permissions(s / "open", world_writable | fs::perms::sticky_bit);
                   },
                   "tovrel is writable by others", "open", "open/release/tovrel"},
        // The second link of the chain leads where others could create the file.
        trust_case{"ChainOfLinksEndingInAStickyWorldWritableDirectory",
                   [](const fs::path &s) {
                     take_companion_away(s);
                     make_safe_directory(s / "safe");
                     link(s, "safe/link", "../open/tovrel");
                     link(s, "work/tovrel", "../safe/link");
                     add_permissions(s / "open", world_writable | fs::perms::sticky_bit);
                   },
                   "tovrel is writable by others", "open"},
        // More links than the kernel follows: the launch could not run it either.
        trust_case{"LoopOfLinks",
                   [](const fs::path &s) {
                     take_companion_away(s);
                     link(s, "work/tovrel", "../open/first");
                     link(s, "open/first", "second");
                     link(s, "open/second", "first");
                   },
                   "tovrel cannot be examined: too many links", nullptr, "open/second"},
        trust_case{"LinkToASafeCompanion", link_into_open, ""},
        trust_case{"ChainOfLinksThroughSafeDirectories",
                   [](const fs::path &s) {
                     link_into_open(s);
                     make_safe_directory(s / "safe");
                     link(s, "safe/link", "./.././open/tovrel");
                     fs::remove(s / "work" / "tovrel");
                     link(s, "work/tovrel", "../safe//link");
                   },
                   ""},
        trust_case{"GroupWritableCompanionAndDirectory",
                   [](const fs::path &s) {
                     add_permissions(s / "work", fs::perms::group_write);
                     add_permissions(s / "work" / "tovrel", fs::perms::group_write);
                   },
                   ""}),
    test_support::by_label{});

// An absolute target is walked from the root, so a link to the scratch directory's own companion
// leads through the directory that holds the scratch directory, commonly the sticky /tmp.
TEST(Trust, AnAbsoluteLinkIsJudgedFromTheRoot) {
  // User-mode emulation looks absolute paths up under the target's library root first
  // (QEMU_LD_PREFIX), where /tmp is not the machine's.
  if (RUNS_UNDER_EMULATION) GTEST_SKIP() << "the emulator moves the root of absolute paths";
  const scratch_dir scratch;
  if (test_support::others_cannot_write_on_the_way(scratch.path()))
    GTEST_SKIP() << "others cannot write on the way to the scratch directory here";
  for (const char *name : {"work", "release"}) make_safe_directory(scratch / name);
  write_script(scratch / "release" / "tovrel",
               "echo launched >> '" + (scratch / "launches").string() + "'\n");
  fs::create_symlink(scratch / "release" / "tovrel", scratch / "work" / "tovrel");

  const watchdog daemon(scratch / "work", {.log_dir = scratch.path()});

  fs::path first_open_to_others = fs::canonical(scratch.path());
  for (fs::path way = first_open_to_others; way != way.root_path(); way = way.parent_path()) {
    if ((fs::status(way).permissions() & world_writable) != fs::perms::none)
      first_open_to_others = way;
  }
  expect_refused_cycles(scratch.path(),
                        "tovrel is writable by others at " + first_open_to_others.string(), 2);
  EXPECT_EQ(launches(scratch), 0U);
}

// A link of /proc/self/fd leads to an open file, not to the text it reads as: here a file that
// anyone may write, handed down as standard input, whose text names no file on disk to judge.
TEST(Trust, ALinkToAnOpenFileThatNoNameReachesIsRefused) {
  const scratch_dir scratch;
  make_safe_directory(scratch / "work");
  fs::create_symlink("/proc/self/fd/0", scratch / "work" / "tovrel");
  const std::string companion =
      "#!/bin/sh\necho launched >> '" + (scratch / "launches").string() + "'\n";

  const watchdog daemon(scratch / "work",
                        {.log_dir = scratch.path(), .prepare = [companion] {
                           const int file = memfd_create("companion", 0);
                           if (file < 0 || write(file, companion.data(), companion.size()) !=
                                               static_cast<ssize_t>(companion.size()))
                             _exit(121);
                           dup2(file, STDIN_FILENO);
                           close(file);
                         }});

  expect_refused_cycles(scratch.path(), "tovrel reaches another file than its path names", 2);
  EXPECT_EQ(launches(scratch), 0U);
}

// Links of /proc/PID/fd, whose text the walk reads, while the kernel follows them to the open
// file or directory itself. Each case hands the daemon descriptor 57 from a file system mounted for
// the test at /mnt, where the way is safe, since a way through the temporary directory would be
// refused for that alone. `arrange` runs in the invoker and returns the descriptor to hand down.
struct removed_link_case {
  const char *label;
  const char *link;
  std::function<int(const fs::path &mounted, const std::string &companion)> arrange;
};

void PrintTo(const removed_link_case &c, std::ostream *os) { *os << c.label; }

constexpr int handed_down = 57;

class RemovedLink : public testing::TestWithParam<removed_link_case> {};

TEST_P(RemovedLink, IsRefused) {
  if (!process_tables_of_their_own()) GTEST_SKIP() << "no mount namespace can be made here";
  const removed_link_case &c = GetParam();
  const scratch_dir scratch;
  make_safe_directory(scratch / "work");
  fs::create_symlink(c.link, scratch / "work" / "tovrel");
  const std::string companion = "echo launched >> '" + (scratch / "launches").string() + "'\n";

  const watchdog daemon(scratch / "work",
                        {.log_dir = scratch.path(),
                         .prepare =
                             [&c, companion] {
                               const fs::path mounted = "/mnt";
                               if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "mode=755") != 0)
                                 _exit(121);
                               const int descriptor = c.arrange(mounted, companion);
                               if (descriptor < 0 || dup2(descriptor, handed_down) != handed_down)
                                 _exit(121);
                               close(descriptor);
                             },
                         .needs_namespace = true});

  expect_refused_cycles(scratch.path(), "tovrel reaches another file than its path names", 2);
  EXPECT_EQ(launches(scratch), 0U) << "a file that the walk never judged was started";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovedLink,
    testing::Values(
        // A removed directory reads as a name that is gone, while `..` still leads out of it: here
        // into a directory that anyone may write to.
        removed_link_case{"ThroughARemovedDirectory", "/proc/self/fd/57/../open/tovrel",
                          [](const fs::path &mounted, const std::string &companion) {
                            make_safe_directory(mounted / "removed");
                            fs::create_directory(mounted / "open");
                            fs::permissions(mounted / "open", fs::perms::all);
                            write_script(mounted / "open" / "tovrel", companion);
                            const int removed =
                                open((mounted / "removed").c_str(), O_PATH | O_DIRECTORY);
                            fs::remove(mounted / "removed");
                            return removed;
                          }},
        // A removed file reads as its old name and " (deleted)", which another file may well have:
        // the walk would judge that one while the launch reaches the other.
        removed_link_case{"ToARemovedFileWhoseTextNamesAnother", "/proc/self/fd/57",
                          [](const fs::path &mounted, const std::string &companion) {
                            write_script(mounted / "removed", companion);
                            const int removed = open((mounted / "removed").c_str(), O_RDONLY);
                            fs::remove(mounted / "removed");
                            write_script(mounted / "removed (deleted)", companion);
                            return removed;
                          }}),
    test_support::by_label{});

// With no search path at all a shell takes its own, and bash's ends in the working directory,
// where it looks once `ps` is found nowhere else; the check takes an absolute one instead.
TEST(SearchPath, NoneGivenLeadsNowhereRelative) {
  if (!process_tables_of_their_own()) GTEST_SKIP() << "no mount namespace to put bash at /bin/sh";
  const scratch_dir scratch;
  const fs::path work = scratch / "work";
  fs::create_directory(work);
  fs::permissions(work, fs::perms::all | fs::perms::sticky_bit);
  write_script(work / "ps", "echo ran >> '" + (scratch / "planted-ps-ran").string() + "'\n");

  const watchdog daemon(work, {.log_dir = scratch.path(),
                               .prepare =
                                   [] {
                                     // No `ps` on any absolute path of the shell's either.
                                     for (const char *ps : {"/usr/bin/ps", "/bin/ps"})
                                       (void)mount("/dev/null", ps, nullptr, MS_BIND, nullptr);
                                     unsetenv("PATH");
                                   },
                               .shell = "/bin/bash",
                               .needs_namespace = true});

  const std::string refused_cycle =
      "ps -A | grep tovrel\nprocess not found\ndirectory is writable by others\n";
  ASSERT_TRUE(eventually(
      [&] { return count_of(read_file(scratch / "out.log"), "process not found") >= 3; }));
  EXPECT_EQ(beginning_of(read_file(scratch / "out.log"), repeated(refused_cycle, 3)),
            repeated(refused_cycle, 3));
  EXPECT_FALSE(fs::exists(scratch / "planted-ps-ran")) << "the planted ps ran as the check";
}

// Fills the environment, under a stack limit of 512 kB, for which the kernel lets strings and their
// pointers take 128 kB, until `left` bytes of that remain for what a program is started with
// besides: with entries of `piece` bytes each and one entry FILL of the rest, or FILL alone.
void fill_environment_leaving(std::size_t left, std::size_t piece = 0) {
  constexpr rlim_t stack_limit = rlim_t{512} * 1024;
  const rlimit stack{stack_limit, stack_limit};
  setrlimit(RLIMIT_STACK, &stack);
  constexpr std::size_t limit = std::size_t{128} * 1024;
  const auto counted = [](std::size_t length) { return length + 1 + sizeof(char *); };
  std::size_t taken = left;
  for (char **entry = environ; *entry != nullptr; ++entry) taken += counted(std::strlen(*entry));
  constexpr std::size_t name_length = 6;  // F00000
  for (std::size_t index = 0; piece > 0 && taken + 2 * counted(piece) <= limit; ++index) {
    const std::string digits = std::to_string(index);
    const std::string name = "F" + std::string(name_length - 1 - digits.size(), '0') + digits;
    setenv(name.c_str(), std::string(piece - name_length - 1, 'x').c_str(), 1);
    taken += counted(piece);
  }
  setenv("FILL", std::string(limit - taken - counted(std::strlen("FILL=")), 'x').c_str(), 1);
}

// Leaves the test twin its own variables alone, and PATH where asked, so that the entries that fill
// the environment are the largest but for those.
void keep_only_the_twins_variables(bool keep_search_path) {
  std::vector<std::string> names;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string name(*entry, std::strcspn(*entry, "="));
    if (!name.starts_with("TOVREL_TEST_") && !(keep_search_path && name == "PATH"))
      names.push_back(name);
  }
  for (const std::string &name : names) unsetenv(name.c_str());
}

// The daemon is started by a short name, which leaves it more of the kernel's room for its
// environment than the check's shell has: the check must go without some of it, and never without
// the search path, which without PATH is the default that the check adds. Otherwise every check
// would fail, which counts as absence, and a companion that puts itself in the background would be
// started at every check; or the shell would take a default of its own, unjudged.
struct no_room_case {
  const char *label;
  bool search_path_given;
  std::size_t piece;  // the size of each entry that fills the environment; 0: one entry
  std::string search_path = standard_search_path;  // where it is given
};

// /usr/bin by a path longer than every other entry, and the only directory on the search path: the
// check finds `ps` and `grep` there alone, and the kernel counts the path by which it starts each.
std::string usr_bin_the_long_way() {
  std::string path = "/usr";
  for (int i = 0; i < 50; ++i) path += "/bin/..";
  return path + "/bin";
}

void PrintTo(const no_room_case &c, std::ostream *os) { *os << c.label; }

class NoRoom : public testing::TestWithParam<no_room_case> {};

TEST_P(NoRoom, TheCheckGoesWithoutTheLargestVariablesAndKeepsItsSearchPath) {
  const no_room_case &c = GetParam();
  // Room for the daemon, started as "./w", and for the launch's "/bin/sh -c ./tovrel" (47 bytes
  // with their pointers), not for the check's "/bin/sh -c 'ps -A | grep tovrel'" (58). PWD is
  // given, as shells pass it on, so that the launch's shell need not add it.
  constexpr std::size_t room_left = 50;
  // The emulator adds to the daemon's environment.
  if (RUNS_UNDER_EMULATION) GTEST_SKIP() << "the emulator changes what the daemon is given";
  const scratch_dir scratch;
  make_safe_directory(scratch / "work");
  // It puts itself in the background without starting itself again, and sleeps by a short path:
  // the room left lets it start nothing longer.
  write_script(scratch / "work" / "tovrel", "{ echo launched >> '" +
                                                (scratch / "launches").string() +
                                                "'; while :; do /bin/sleep 1; done; } &\n");

  const watchdog daemon(scratch / "work", {.log_dir = scratch.path(),
                                           .prepare =
                                               [c] {
                                                 keep_only_the_twins_variables(c.search_path_given);
                                                 if (c.search_path_given)
                                                   setenv("PATH", c.search_path.c_str(), 1);
                                                 setenv("PWD", fs::current_path().c_str(), 1);
                                                 fill_environment_leaving(room_left, c.piece);
                                               },
                                           .started_as = "./w"});

  constexpr char left_out[] = " left out of the check, for want of room beside its search path\n";
  const std::string checks = cycle_absent + repeated(cycle_present, 3);
  ASSERT_TRUE(eventually([&] {
    const std::string log = read_file(scratch / "out.log");
    return count_of(log, "\nprocess ") >= 4;
  }));
  const std::string log = read_file(scratch / "out.log");
  const std::size_t first_check = log.find("ps -A");
  ASSERT_NE(first_check, std::string::npos);
  const std::string named = log.substr(0, first_check);
  EXPECT_EQ(beginning_of(log.substr(first_check), checks), checks) << log;
  EXPECT_GE(count_of(named, left_out), 1U) << log;
  EXPECT_EQ(count_of(log, left_out), count_of(named, left_out)) << "named again: " << log;
  EXPECT_EQ(count_of(log, "PATH" + std::string(left_out)), 0U) << log;
  if (c.piece == 0) {
    EXPECT_EQ(named, "FILL" + std::string(left_out));
  }
  EXPECT_EQ(launches(scratch), 1U) << read_file(scratch / "err.log");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoRoom,
    testing::Values(no_room_case{"NoSearchPathOneLargeVariable", false, 0},
                    no_room_case{"NoSearchPathSmallVariablesOnly", false, 20},
                    no_room_case{"SearchPathGiven", true, 0},
                    no_room_case{"SearchPathLargerThanAnyOther", true, 20,
                                 repeated("/usr/bin:", 30) + standard_search_path},
                    no_room_case{"ProgramsFoundByALongPath", true, 20, usr_bin_the_long_way()}),
    [](const testing::TestParamInfo<no_room_case> &param) {
      return std::string(param.param.label);
    });

// The check finds `ps` and `grep` through the absolute elements of the search path alone: an empty
// element, or a relative one, names the working directory or one under it, which here anyone may
// write to, and where another user has put a `ps` of their own. A companion runs all along, so
// every check must find it with the real `ps`.
struct search_path_case {
  const char *label;
  std::string in_front;    // put in front of the test's own search path
  const char *planted_in;  // the directory, within work/, where the other user's `ps` lies
};

void PrintTo(const search_path_case &c, std::ostream *os) { *os << c.label; }

class SearchPath : public testing::TestWithParam<search_path_case> {};

TEST_P(SearchPath, AnotherUsersPsInTheWorkingDirectoryNeverRuns) {
  const search_path_case &c = GetParam();
  const scratch_dir scratch;
  const fs::path work = scratch / "work";
  const fs::path planted = work / c.planted_in;
  fs::create_directories(planted);
  fs::permissions(work, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(planted, fs::perms::all | fs::perms::sticky_bit);
  write_script(planted / "ps", "echo ran >> '" + (scratch / "planted-ps-ran").string() + "'\n");
  const std::string search_path = c.in_front + standard_search_path;

  const watchdog daemon(work, {.log_dir = scratch.path(),
                               .prepare = [search_path] { setenv("PATH", search_path.c_str(), 1); },
                               .running = {"tovrel"}});

  const std::string three_cycles = repeated(cycle_present, 3);
  ASSERT_TRUE(
      eventually([&] { return read_file(scratch / "out.log").size() >= three_cycles.size(); }));
  EXPECT_EQ(beginning_of(read_file(scratch / "out.log"), three_cycles), three_cycles);
  EXPECT_FALSE(fs::exists(scratch / "planted-ps-ran")) << "the other user's ps ran as the check";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchPath,
    testing::Values(search_path_case{"EmptyElementFirst", ":", "."},
                    search_path_case{"EmptyElementBetween", "/nonexistent::", "."},
                    search_path_case{"DotElement", ".:", "."},
                    search_path_case{"RelativeElement", "bin:", "bin"},
                    search_path_case{"RelativeElementFromDot", "./bin:", "bin"},
                    // Far longer than a buffer for a path name would hold, and all of it kept.
                    search_path_case{"ManyAbsoluteElementsFirst",
                                     repeated("/nonexistent/bin:", 600), "."}),
    test_support::by_label{});

// A path longer than the walk can hold is refused, as the kernel refuses it, and named once, by its
// beginning; the check goes on with the rest of the search path.
TEST(SearchPath, AnElementTooLongToWalkIsNamedOnceAndLeftOut) {
  const scratch_dir scratch;
  make_safe_directory(scratch / "work");
  const std::string too_long = "/" + std::string(5000, 'a');
  const std::string search_path = too_long + ":" + standard_search_path;

  const watchdog daemon(scratch / "work",
                        {.log_dir = scratch.path(),
                         .prepare = [search_path] { setenv("PATH", search_path.c_str(), 1); },
                         .running = {"tovrel"}});

  const std::string expected = "PATH element " + too_long.substr(0, 256) +
                               "... cannot be examined: path too long, left out of the check\n" +
                               repeated(cycle_present, 3);
  ASSERT_TRUE(eventually([&] { return read_file(scratch / "out.log").size() >= expected.size(); }));
  EXPECT_EQ(beginning_of(read_file(scratch / "out.log"), expected), expected);
}

// What tovrel inherits is its own business: it gets the search path as given, empty and relative
// elements included, although the check does not.
TEST(SearchPath, TheCompanionGetsTheSearchPathAsGiven) {
  const scratch_dir scratch;
  make_safe_directory(scratch / "work");
  write_script(scratch / "work" / "tovrel",
               "echo \"$PATH\" >> '" + (scratch / "path-seen").string() + "'\n");
  const std::string search_path = ":bin:" + standard_search_path;

  const watchdog daemon(scratch / "work", {.log_dir = scratch.path(), .prepare = [search_path] {
                                             setenv("PATH", search_path.c_str(), 1);
                                           }});

  ASSERT_TRUE(eventually([&] { return count_of(read_file(scratch / "path-seen"), "\n") >= 2; }));
  EXPECT_EQ(read_file(scratch / "path-seen"), repeated(search_path + "\n", 2));
}

}  // namespace
}  // namespace daemon_test
