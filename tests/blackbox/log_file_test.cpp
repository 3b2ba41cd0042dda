// The log file as users and support meet it: where it lands when Touch Portal starts the plugin
// with no arguments, how far it may grow, two copies of the plugin at once, and a folder that
// cannot be written. The plugin's console output is its log too, which the file must hold.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blackbox_run.hpp"
#include "tables/ids.hpp"
#include "tables/limits.hpp"

namespace {

using namespace blackbox;
namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;

constexpr std::uint64_t MAX_FILE_BYTES = limits::LOG_FILE_BYTES;
constexpr std::string_view NO_FILE = "(none: the folder cannot be written)";

// Each file the log writes starts with this line, which names the file.
void expect_header(const fs::path& file, std::string_view named) {
  const auto lines = lines_of(read_file(file));
  ASSERT_FALSE(lines.empty()) << file << " is empty";
  EXPECT_THAT(lines.front(),
              HasSubstr("QuellBox plugin " + std::string(quellbox::PLUGIN_VERSION) + " on "))
      << file;
  EXPECT_THAT(lines.front(), EndsWith(", log file " + std::string(named))) << file;
}

// Every file under `folder`, as paths relative to it.
std::set<std::string> files_under(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.insert(entry.path().lexically_relative(folder).string());
  }
  return files;
}

// Every line of `output` must be in the file: what the console showed, the file keeps.
void expect_lines_in(const fs::path& file, const std::string& output) {
  const auto kept = lines_of(read_file(file));
  const std::set<std::string> in_file(kept.begin(), kept.end());
  for (const auto& line : lines_of(output)) {
    if (!line.empty()) {
      EXPECT_TRUE(in_file.contains(line)) << line << "\nis not in " << file;
    }
  }
}

// ---- Where the file is -----------------------------------------------------------------------
// Touch Portal starts the plugin with no arguments, from a working directory of its own, out of
// a plugins folder under the user's profile: a name with spaces and letters outside ASCII.

struct Place {
  const char* name;
  bool through_symbolic_link;  // the program started through a link in another folder
};

void PrintTo(const Place& place, std::ostream* out) {
  *out << place.name;
}

class LogFilePlace : public Session, public testing::WithParamInterface<Place> {};

TEST_P(LogFilePlace, IsBesideTheRealProgram) {
  if (GetParam().through_symbolic_link && runs_under_wine())
    GTEST_SKIP() << "a symbolic link to the program is a Linux way of starting it";
  const fs::path base = fresh_folder("place");
  const fs::path program_folder = base / "José María" / "plugins" / "QuellBox";
  auto command = command_of_copy(program_folder);
  const fs::path program = command.back();
  if (GetParam().through_symbolic_link) {
    const fs::path link = base / "links" / "quellbox-plugin";
    fs::create_directories(link.parent_path());
    fs::create_symlink(command.back(), link);
    command.back() = link.string();
  }
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path log_file = program_folder / LOG_FILE_NAME;

  ASSERT_NO_FATAL_FAILURE(start_and_link({.command = command,
                                          .log_file = plugin_path(log_file),
                                          .options = {.working_directory = elsewhere}}));
  close_and_expect_clean_exit();

  ASSERT_TRUE(fs::exists(log_file)) << plugin->output();
  expect_header(log_file, plugin_path(log_file));
  EXPECT_EQ(count_containing(lines_of(read_file(log_file)), "Connected to TP v4.3.0"), 1U);
  std::set<std::string> expected = {program.lexically_relative(base),
                                    log_file.lexically_relative(base)};
  if (GetParam().through_symbolic_link) expected.insert("links/quellbox-plugin");
  EXPECT_EQ(files_under(base), expected);
}

INSTANTIATE_TEST_SUITE_P(Starts, LogFilePlace,
                         testing::Values(Place{"Copy", false}, Place{"SymbolicLink", true}),
                         [](const auto& place) { return std::string(place.param.name); });

// ---- How far it grows ------------------------------------------------------------------------
// Debug lines with long values, enough for several times the four files' size: the oldest
// lines go, the newest stay, and no file passes its size.

// The custom action named after the press's number, 2,000 characters long: its lines are cut.
std::string long_name(int press) {
  return "press-" + std::to_string(press) + "-" + std::string(2000, 'x');
}

// The highest press number the text names ("press-<n>-").
std::optional<int> newest_press(std::string_view text) {
  std::optional<int> newest;
  for (auto at = text.find("press-"); at != std::string_view::npos;
       at = text.find("press-", at + 1)) {
    int number = 0;
    const char* digits = text.data() + at + 6;
    const auto [end, error] = std::from_chars(digits, text.data() + text.size(), number);
    if (error == std::errc() && end != digits && *end == '-')
      newest = std::max(newest.value_or(number), number);
  }
  return newest;
}

TEST_F(Session, LogIsFourFilesOfAMebibyteAtMost) {
  constexpr int PRESSES = 6000;  // each logs at least two values of 1 KiB: 12 MiB and more
  constexpr int BATCH = 200;
  const fs::path folder = fresh_folder("bound");
  const fs::path log_file = folder / LOG_FILE_NAME;
  ASSERT_NO_FATAL_FAILURE(start_and_link(logging_to(log_file, {"--log-level", "debug"})));
  const auto start = Clock::now();
  for (int first = 0; first < PRESSES; first += BATCH) {
    std::string lines;
    std::multiset<std::string> sent;
    for (int press = first; press < first + BATCH; ++press) {
      lines += custom_action_line(long_name(press)) + "\n";
      sent.insert(custom_action_frame(long_name(press)));
    }
    tp.send_raw(lines);
    // Paced by QuellBox's side, so that the log is not asked to take more than it can. Presses
    // are served several at once: their frames come in any order.
    std::multiset<std::string> received;
    for (int press = first; press < first + BATCH; ++press) {
      const auto got = qb.read_frame(LINE_TIMEOUT);
      ASSERT_TRUE(got) << "press " << press << " did not reach QuellBox";
      received.insert(*got);
    }
    ASSERT_EQ(received, sent);
  }
  std::cout << "  " << PRESSES << " presses in "
            << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
  // The console, read as fast as this test can, may miss some of these lines, its last ones
  // too: the file is what must hold them.
  tp.send_line(CLOSE_PLUGIN);
  EXPECT_EQ(plugin->wait_for_exit(EXIT_TIMEOUT), 0);

  const std::vector<std::string> names = {"QuellBox.3.log", "QuellBox.2.log", "QuellBox.1.log",
                                          "QuellBox.log"};  // oldest first
  EXPECT_EQ(files_under(folder), std::set<std::string>(names.begin(), names.end()));
  std::optional<int> older;
  for (const auto& name : names) {
    const fs::path file = folder / name;
    if (!fs::exists(file)) continue;
    EXPECT_LE(fs::file_size(file), MAX_FILE_BYTES) << name;
    expect_header(file, plugin_path(log_file));
    const auto text = read_file(file);
    EXPECT_THAT(text, testing::Not(HasSubstr("press-0-"))) << name << " holds the first press";
    EXPECT_THAT(text, testing::Not(HasSubstr(std::string(2000, 'x')))) << name << ": not cut";
    const auto newest = newest_press(text);
    ASSERT_TRUE(newest) << name << " names no press";
    if (older) {
      EXPECT_GT(*newest, *older) << name << " is older than the file before it";
    }
    older = newest;
  }
  const auto live = lines_of(read_file(log_file));
  ASSERT_FALSE(live.empty());
  EXPECT_THAT(live.back(), HasSubstr("QuellBox stopped."));
}

// ---- Two copies at once ----------------------------------------------------------------------
// Touch Portal may start the plugin again while the first copy has not gone yet. The second
// copy writes a file of its own; neither waits for the other.

// QuellBox-<digits>.log in `folder`, once the program has made it; nothing if it ends first.
std::optional<fs::path> per_process_file(const fs::path& folder, ChildProcess& program) {
  const auto deadline = Clock::now() + START_TIMEOUT;
  while (Clock::now() < deadline && !program.wait_for_exit(0ms)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("QuellBox-") && name.ends_with(".log")) return entry.path();
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// The next plugin's pairing request, past the farewell lines of the one before. The fake takes
// a plugin's connection once the one before has ended; until then its stream reads as ended.
bool next_plugin_pairs(testing_support::FakeTouchPortal& tp) {
  const auto deadline = Clock::now() + START_TIMEOUT;
  while (Clock::now() < deadline) {
    const auto line = tp.read_line(200ms);
    if (line == PAIR_REQUEST) return true;
    if (!line) std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(Session, ASecondCopyAtOnceLogsToAFileOfItsOwn) {
  if (runs_under_wine())
    GTEST_SKIP() << "each Wine run has a wineserver of its own, and Windows' share modes live "
                    "there: two runs do not see each other's files held open";
  const fs::path folder = fresh_folder("two") / "plugins" / "QuellBox";
  const auto command = command_of_copy(folder);
  const fs::path shared_file = folder / LOG_FILE_NAME;
  ASSERT_NO_FATAL_FAILURE(
      start_and_link({.command = command, .log_file = plugin_path(shared_file)}));

  // Its connection to Touch Portal waits in the fake's backlog: the fake takes one plugin at a
  // time.
  auto second = std::make_unique<ChildProcess>(command);
  const auto own_file = per_process_file(folder, *second);
  ASSERT_TRUE(own_file) << second->output();
  if (!runs_under_wine()) {
    EXPECT_EQ(own_file->filename(), "QuellBox-" + std::to_string(second->pid()) + ".log");
  }
  // The first goes on meanwhile, and closes as usual.
  tp.send_line(TOGGLE_MUTE_ON);
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), toggle_frame("toggle_mute", "on"));
  expect_tp_lines({state_line("mute", "active")});
  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());
  const auto first_output = plugin->output();

  plugin = std::move(second);
  ASSERT_TRUE(next_plugin_pairs(tp)) << plugin->output();
  ASSERT_NO_FATAL_FAILURE(answer_pairing({.command = command, .log_file = plugin_path(*own_file)}));
  ASSERT_NO_FATAL_FAILURE(link());
  tp.send_line(TOGGLE_MUTE_ON);
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), toggle_frame("toggle_mute", "on"));
  expect_tp_lines({state_line("mute", "active")});
  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());

  expect_header(shared_file, plugin_path(shared_file));
  expect_header(*own_file, plugin_path(*own_file));
  expect_lines_in(shared_file, first_output);
  expect_lines_in(*own_file, plugin->output());
  for (const auto& file : {shared_file, *own_file})
    EXPECT_EQ(count_containing(lines_of(read_file(file)), "Connected to TP v4.3.0"), 1U) << file;
}

// ---- A folder that cannot be written ---------------------------------------------------------
// Under Program Files, say. The plugin goes on without a file, says so once on the console, and
// "Log file" tells why there is none.

// The folder made read-only by a read-only bind mount onto itself, for as long as this lives:
// root, which the test's namespace makes this process, writes wherever the mode bits say not.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("bind mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    // A mount namespace that a user namespace owns may not clear the flags its mounts came
    // with: the remount keeps them.
    struct statvfs held {};
    ::statvfs(folder_.c_str(), &held);
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    for (const auto& [st, ms] : {std::pair{ST_NOSUID, MS_NOSUID},
                                 {ST_NODEV, MS_NODEV},
                                 {ST_NOEXEC, MS_NOEXEC},
                                 {ST_NOATIME, MS_NOATIME},
                                 {ST_NODIRATIME, MS_NODIRATIME},
                                 {ST_RELATIME, MS_RELATIME}}) {
      if (held.f_flag & st) flags |= ms;
    }
    if (::mount(nullptr, folder_.c_str(), nullptr, flags, nullptr) != 0)
      error_ = std::string("read-only remount: ") + std::strerror(errno);
  }
  ~ReadOnlyFolder() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Why the folder could not be made read-only; empty once it is.
  const std::string& error() const { return error_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string error_;
};

struct Unwritable {
  const char* name;
  bool program_folder;  // the program's own folder, no arguments; else the folder --log-file names
};

void PrintTo(const Unwritable& unwritable, std::ostream* out) {
  *out << unwritable.name;
}

class UnwritableFolder : public Session, public testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableFolder, LeavesThePluginWorkingWithoutAFile) {
  const fs::path base = fresh_folder("unwritable");
  const fs::path folder = base / "plugins" / "QuellBox";
  fs::create_directories(folder);
  const auto command = GetParam().program_folder ? command_of_copy(folder)
                                                 : command_logging_to(folder / LOG_FILE_NAME);
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  const auto files_before = files_under(base);
  const ReadOnlyFolder read_only(folder);
  if (!read_only.error().empty())
    GTEST_SKIP() << "cannot make " << folder << " read-only: " << read_only.error();

  ASSERT_NO_FATAL_FAILURE(start_and_link({.command = command,
                                          .log_file = std::string(NO_FILE),
                                          .options = {.working_directory = elsewhere}}));
  tp.send_line(TOGGLE_MUTE_ON);
  EXPECT_EQ(qb.read_frame(LINE_TIMEOUT), toggle_frame("toggle_mute", "on"));
  expect_tp_lines({state_line("mute", "active")});
  close_and_expect_clean_exit();

  const auto console = lines_of(plugin->output());
  EXPECT_EQ(count_containing(console, plugin_path(folder)), 1U) << plugin->output();
  EXPECT_EQ(files_under(base), files_before) << "the plugin wrote a file elsewhere";
}

INSTANTIATE_TEST_SUITE_P(Folders, UnwritableFolder,
                         testing::Values(Unwritable{"ProgramFolder", true},
                                         Unwritable{"LogFileFolder", false}),
                         [](const auto& unwritable) { return std::string(unwritable.param.name); });

}  // namespace
