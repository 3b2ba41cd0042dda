// The program's own path, which the log file is beside: this test program's. On Linux also
// through a symbolic link to it: this program started again through a link, in a child process.
#include "logging/program_path.hpp"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "log_folder.hpp"

namespace {

TEST(ProgramPath, IsThisTestProgramsFullPath) {
  const auto program = logging::running_program_path();
  ASSERT_TRUE(program);
  EXPECT_TRUE(program->is_absolute());
  EXPECT_EQ(program->stem(), "test_logging");
  EXPECT_TRUE(std::filesystem::is_regular_file(*program));
}

TEST(ProgramPath, ConvertsToAndFromUtf8) {
  const std::string name =
      "C:/Users/Jos\xC3\xA9 Mar\xC3\xAD"
      "a/QuellBox/QuellBox.log";
  EXPECT_EQ(logging::path_to_utf8(logging::path_from_utf8(name)), name);
}

#ifdef __linux__
constexpr const char* REPORT_TO = "QB_PROGRAM_PATH_REPORT";

// Run only by the test below, in the program it starts through a link: writes what the
// program finds as its own path to the file the environment names.
TEST(ProgramPathChild, DISABLED_ReportsItsProgram) {
  const char* report = std::getenv(REPORT_TO);
  ASSERT_NE(report, nullptr);
  std::ofstream(report) << logging::path_to_utf8(logging::running_program_path().value());
}

TEST(ProgramPath, IsTheRealProgramWhenStartedThroughALink) {
  log_testing::LogFolder folder;
  const auto program = std::filesystem::canonical("/proc/self/exe");
  const auto link = folder / "link to the program";
  std::filesystem::create_symlink(program, link);
  const auto report = folder / "report";

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(REPORT_TO, report.c_str(), 1);
    ::execl(link.c_str(), link.c_str(), "--gtest_filter=ProgramPathChild.*",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(log_testing::text_of(report), logging::path_to_utf8(program));
}

#endif

}  // namespace
