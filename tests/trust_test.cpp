#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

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
// scratch directory. Refused rows must never start the companion, say why at every check, and
// start it once the permissions are mended.
struct trust_case {
  const char *label;
  std::function<void(const fs::path &scratch)> arrange;
  std::string refusal;  // the line said instead of a launch; empty where the companion starts
};

void PrintTo(const trust_case &c, std::ostream *os) { *os << c.label; }

void add_permissions(const fs::path &path, fs::perms added) {
  fs::permissions(path, added, fs::perm_options::add);
}

// tovrel in work/ becomes a link to open/tovrel.
void link_into_open(const fs::path &scratch) {
  fs::rename(scratch / "work" / "tovrel", scratch / "open" / "tovrel");
  fs::create_symlink(scratch / "open" / "tovrel", scratch / "work" / "tovrel");
}

// Takes every write permission from others again, on both directories and on the companion, and
// puts back a companion that a row took away.
void mend(const fs::path &scratch) {
  if (fs::exists(scratch / "taken-away"))
    fs::rename(scratch / "taken-away", scratch / "open" / "tovrel");
  for (const char *name : {"work", "open", "work/tovrel"})
    fs::permissions(scratch / name, world_writable, fs::perm_options::remove);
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
  const std::string refused_cycle = cycle_absent + c.refusal + "\n";
  ASSERT_TRUE(eventually([&] { return count_of(read_file(scratch / "out.log"), "\n") >= 9; }));
  EXPECT_EQ(beginning_of(read_file(scratch / "out.log"), repeated(refused_cycle, 3)),
            repeated(refused_cycle, 3));
  EXPECT_EQ(launches(scratch), 0U) << "a companion that others can replace was started";
  mend(scratch.path());
  EXPECT_TRUE(eventually([&] { return launches(scratch) >= 1; }))
      << "the companion was not started once its permissions were mended";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trust,
    testing::Values(trust_case{"WorldWritableCompanion",
                               [](const fs::path &s) {
                                 add_permissions(s / "work" / "tovrel", world_writable);
                               },
                               "tovrel is writable by others"},
                    trust_case{
                        "WorldWritableDirectory",
                        [](const fs::path &s) { add_permissions(s / "work", world_writable); },
                        "directory is writable by others"},
                    trust_case{"StickyWorldWritableDirectory",
                               [](const fs::path &s) {
                                 add_permissions(s / "work",
                                                 world_writable | fs::perms::sticky_bit);
                               },
                               "directory is writable by others"},
                    trust_case{"LinkToAWorldWritableCompanion",
                               [](const fs::path &s) {
                                 link_into_open(s);
                                 add_permissions(s / "open" / "tovrel", world_writable);
                               },
                               "tovrel is writable by others"},
                    trust_case{"LinkIntoAWorldWritableDirectory",
                               [](const fs::path &s) {
                                 link_into_open(s);
                                 add_permissions(s / "open", world_writable);
                               },
                               "tovrel is writable by others"},
                    // Others could create the missing file between the check and the launch.
                    trust_case{"DanglingLinkIntoAWorldWritableDirectory",
                               [](const fs::path &s) {
                                 link_into_open(s);
                                 fs::rename(s / "open" / "tovrel", s / "taken-away");
                                 add_permissions(s / "open", world_writable);
                               },
                               "tovrel is writable by others"},
                    trust_case{"LinkToASafeCompanion", link_into_open, ""},
                    trust_case{"GroupWritableCompanionAndDirectory",
                               [](const fs::path &s) {
                                 add_permissions(s / "work", fs::perms::group_write);
                                 add_permissions(s / "work" / "tovrel", fs::perms::group_write);
                               },
                               ""}),
    test_support::by_label{});

}  // namespace
}  // namespace daemon_test
