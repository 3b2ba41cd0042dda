// The log file's bound, rotation and header, its folder's name, and a second copy of the
// program on the same file, through LogWriters without a console.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <regex>
#include <string>

#include "log_folder.hpp"
#include "logging/program_path.hpp"
#include "logging/system_description.hpp"

namespace {

using log_testing::lines_of;
using log_testing::LogFolder;
using log_testing::text_of;

constexpr std::uint64_t FILE_BYTES = 4096;

void log_numbered(const std::filesystem::path& file, int first, int count) {
  auto options = log_testing::file_only(file);
  options.max_file_bytes = FILE_BYTES;
  options.queue_bytes = 4 * 1024 * 1024;  // none dropped
  logging::LogWriter writer(options);
  auto logger = log_testing::logger_of(writer);
  for (int i = first; i < first + count; ++i)
    logger->info("line {:05} {}", i, std::string(60, '-'));
  writer.finish(std::chrono::seconds(30));  // all of it: this is no test of speed
}

TEST(LogRotation, KeepsFourFilesWithinTheirSizeEachWithItsHeaderAndTheNewestLast) {
  LogFolder folder;
  const auto live = folder / "QuellBox.log";
  log_numbered(live, 0, 400);  // over 9 times a file's size

  const std::string header =
      fmt::format("tp.plugin.quellbox.touchportal: QuellBox plugin 3.0.0 on {}, log file {}",
                  logging::system_description(), logging::path_to_utf8(live));
  int next = -1;  // the number the next line must have: the kept lines follow each other
  for (const char* name : {"QuellBox.3.log", "QuellBox.2.log", "QuellBox.1.log", "QuellBox.log"}) {
    const auto text = text_of(folder / name);
    SCOPED_TRACE(name);
    EXPECT_LE(text.size(), FILE_BYTES);
    const auto lines = lines_of(text);
    ASSERT_GT(lines.size(), 1u);
    EXPECT_NE(lines.front().find("info    " + header), std::string::npos) << lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto at = lines[i].find("test: line ");
      ASSERT_NE(at, std::string::npos) << lines[i];
      const int number = std::stoi(lines[i].substr(at + 11, 5));
      if (next >= 0) {
        EXPECT_EQ(number, next);
      }
      next = number + 1;
    }
  }
  EXPECT_EQ(next, 400);  // the newest line last, in QuellBox.log
  EXPECT_FALSE(std::filesystem::exists(folder / "QuellBox.4.log"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 4);
}

TEST(LogRotation, ANewRunAppends) {
  LogFolder folder;
  const auto live = folder / "QuellBox.log";
  log_numbered(live, 0, 3);
  log_numbered(live, 3, 3);

  const auto lines = lines_of(text_of(live));
  ASSERT_EQ(lines.size(), 8u);  // each run's header and its three lines
  for (std::size_t i : {0u, 4u}) {
    EXPECT_NE(lines[i].find("QuellBox plugin 3.0.0 on "), std::string::npos);
  }
  EXPECT_NE(lines[3].find("line 00002"), std::string::npos);
  EXPECT_NE(lines[5].find("line 00003"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder / "QuellBox.1.log"));
}

TEST(LogRotation, CutsALongMessageSoThatItFitsTheFile) {
  LogFolder folder;
  const auto live = folder / "QuellBox.log";
  {
    auto options = log_testing::file_only(live);
    options.max_file_bytes = FILE_BYTES;
    logging::LogWriter writer(options);
    log_testing::logger_of(writer)->info("{}", std::string(4 * 1024 * 1024, 'x'));
  }
  const auto lines = lines_of(text_of(live));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("test: " + std::string(1024, 'x') + "\u2026 (4194304 bytes)"),
            std::string::npos);
}

TEST(LogFile, TakesAFolderWithSpacesAndNonAsciiLetters) {
  LogFolder folder;
  const auto named = folder.path() / logging::path_from_utf8(
                                         "Jos\xC3\xA9 Mar\xC3\xAD"
                                         "a");
  std::filesystem::create_directory(named);
  const auto live = named / "QuellBox.log";
  log_numbered(live, 0, 1);
  const auto lines = lines_of(text_of(live));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("log file " + logging::path_to_utf8(live)), std::string::npos)
      << lines[0];
}

TEST(LogFile, ASecondWriterOfTheSameFileTakesOneOfItsOwn) {
  // One process is enough: the file is held by its open (POSIX: flock's lock belongs to the
  // open file; Windows: the share mode of the handle), so this process's second open of it
  // is refused as another process's would be.
  LogFolder folder;
  const auto shared = folder / "QuellBox.log";
  std::string own;
  {
    logging::LogWriter first(log_testing::file_only(shared));
    logging::LogWriter second(log_testing::file_only(shared));
    EXPECT_EQ(first.file_path_utf8(), logging::path_to_utf8(shared));
    own = second.file_path_utf8().value_or("");
    EXPECT_TRUE(std::regex_search(own, std::regex("QuellBox-[0-9]+\\.log$"))) << own;
    auto a = log_testing::logger_of(first, "a");
    auto b = log_testing::logger_of(second, "b");
    for (int i = 0; i < 100; ++i) {
      a->info("{}", i);
      b->info("{}", i);
    }
  }
  const auto first_lines = lines_of(text_of(shared));
  const auto second_lines = lines_of(text_of(logging::path_from_utf8(own)));
  ASSERT_EQ(first_lines.size(), 101u);
  ASSERT_EQ(second_lines.size(), 102u);  // its header, the note, its lines
  EXPECT_NE(second_lines[0].find("log file " + own), std::string::npos);
  EXPECT_NE(second_lines[1].find(logging::path_to_utf8(shared) +
                                 " is in use by another copy of the program: logging to " + own),
            std::string::npos)
      << second_lines[1];
  for (int i = 0; i < 100; ++i) {
    EXPECT_NE(first_lines[1 + i].find("a: " + std::to_string(i)), std::string::npos);
    EXPECT_NE(second_lines[2 + i].find("b: " + std::to_string(i)), std::string::npos);
  }
}

}  // namespace
