// The LogWriter's outputs when they cannot keep up or cannot be had: a console pipe nobody
// reads, a file that takes no more (a FIFO nobody reads), a file held by another writer, a
// folder that cannot be written, a broken pipe. POSIX: pipes, FIFOs, signals and fork.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "log_folder.hpp"
#include "logging/program_path.hpp"

namespace {

using log_testing::lines_of;
using log_testing::LogFolder;
using log_testing::text_of;
using testing_support::eventually;

// A pipe for the console, which the test reads when it chooses.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }

  // Fills it to the last byte, as a reader that stopped reading leaves it.
  void fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '.');
    while (::write(fds_[1], block.data(), block.size()) > 0) {
    }
    while (::write(fds_[1], block.data(), 1) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }

  // What is in it now.
  std::string read_all() {
    std::string text;
    char block[4096];
    for (ssize_t n; (n = ::read(fds_[0], block, sizeof block)) > 0;)
      text.append(block, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

logging::LogWriterOptions with_console(const Pipe& console, logging::LogFileChoice file) {
  logging::LogWriterOptions options;
  options.console_fd = console.write_end();
  options.file = std::move(file);
  options.logger_name = "tp.plugin.quellbox.touchportal";
  options.version = "QuellBox plugin 3.0.0";
  return options;
}

logging::LogFileChoice at(const std::filesystem::path& path) {
  return {logging::LogFileChoice::Where::at_path, path};
}

bool has(const std::filesystem::path& file, const std::string& text) {
  return text_of(file).find(text) != std::string::npos;
}

TEST(LogConsole, SkipsAFullPipeAndSaysHowManyLinesItMissed) {
  LogFolder folder;
  const auto file = folder / "QuellBox.log";
  Pipe console;
  logging::LogWriter writer(with_console(console, at(file)));
  auto logger = log_testing::logger_of(writer);
  console.fill();

  for (int i = 0; i < 50; ++i)
    logger->info("while full {}", i);
  ASSERT_TRUE(eventually([&] { return has(file, "while full 49"); }));  // the file went on
  console.read_all();
  logger->info("after");
  ASSERT_TRUE(eventually([&] { return has(file, "after"); }));

  const auto lines = lines_of(console.read_all());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(
                "warning tp.plugin.quellbox.touchportal: 50 log lines dropped: the log could not "
                "keep up"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("info    test: after"), std::string::npos) << lines[1];
  EXPECT_FALSE(has(file, "dropped"));  // the file missed nothing
}

// A FIFO as the log file: a file write that does not return until the test reads.
class StalledFile {
 public:
  explicit StalledFile(std::filesystem::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);  // the writer's open then returns
  }
  ~StalledFile() { ::close(reader_); }
  const std::filesystem::path& path() const { return path_; }

  // Reads until the writer closes it, or nothing came for 5 s.
  std::string read_to_end() {
    std::string received;
    char block[4096];
    for (pollfd in{reader_, POLLIN, 0}; ::poll(&in, 1, 5000) > 0;) {
      const ssize_t n = ::read(reader_, block, sizeof block);
      if (n <= 0) break;
      received.append(block, static_cast<std::size_t>(n));
    }
    return received;
  }

 private:
  std::filesystem::path path_;
  int reader_ = -1;
};

TEST(LogQueue, DropsLinesWhenFullAndCountsEveryOne) {
  LogFolder folder;
  StalledFile file(folder / "QuellBox.log");
  auto options = log_testing::file_only(file.path());
  options.max_file_bytes = std::uint64_t{1} << 40;
  options.queue_bytes = 4096;
  constexpr int LOGGED = 4000;
  std::string received;
  std::thread reader;
  {
    logging::LogWriter writer(options);
    auto logger = log_testing::logger_of(writer);
    // Far more than the FIFO (64 KiB) and the queue hold while nobody reads.
    for (int i = 0; i < LOGGED; ++i)
      logger->info("line {} {}", i, std::string(40, '-'));
    reader = std::thread([&] { received = file.read_to_end(); });
    writer.finish(std::chrono::seconds(30));  // everything: this is no test of speed
  }                                           // the file closed: the reader's end
  reader.join();

  // Every line either written or counted where it went missing.
  const std::regex dropped(".* (\\d+) log lines dropped: the log could not keep up");
  int written = 0, counted = 0;
  const auto lines = lines_of(received);
  for (const auto& line : lines) {
    std::smatch count;
    if (std::regex_match(line, count, dropped))
      counted += std::stoi(count[1]);
    else if (line.find("test: line ") != std::string::npos)
      ++written;
  }
  EXPECT_GT(counted, 0);
  EXPECT_EQ(written + counted, LOGGED);
}

// Runs `child` in a child process and says how it ended: its exit status, or -1 if it had not
// ended after 20 s (then killed).
template <class Child>
int exit_status_of(Child child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    child();
    ::_exit(0);
  }
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(20), std::chrono::milliseconds(10));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LogFinish, ReturnsAndLetsTheProcessEndWhileEveryOutputIsStuck) {
  LogFolder folder;
  // In a child: its writer thread is left stuck in a write for good, until the process ends.
  const int status = exit_status_of([&] {
    StalledFile file(folder / "QuellBox.log");
    Pipe console;
    console.fill();
    auto options = with_console(console, at(file.path()));
    options.max_file_bytes = std::uint64_t{1} << 40;
    auto writer = std::make_unique<logging::LogWriter>(options);
    auto logger = log_testing::logger_of(*writer);
    for (int i = 0; i < 4000; ++i)
      logger->info("line {} {}", i, std::string(40, '-'));
    writer->finish(std::chrono::milliseconds(100));
    logger->info("after finish: dropped silently");
    writer.reset();
    ::_exit(7);  // reached: finish returned
  });
  EXPECT_EQ(status, 7);
}

TEST(LogConsole, SaysThatTheFileIsAnotherCopysAndWhichItWrites) {
  LogFolder folder;
  const auto shared = folder / "QuellBox.log";
  Pipe console;
  std::optional<std::string> own;
  {
    logging::LogWriter first(log_testing::file_only(shared));
    logging::LogWriter second(with_console(console, at(shared)));
    own = second.file_path_utf8();
  }
  ASSERT_TRUE(own);
  const auto lines = lines_of(console.read_all());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("warning tp.plugin.quellbox.touchportal: " + logging::path_to_utf8(shared) +
                    " is in use by another copy of the program: logging to " + *own),
      std::string::npos)
      << lines[0];
}

TEST(LogFile, NoneWhenItCannotBeOpenedSaidOnceOnTheConsole) {
  LogFolder folder;
  const auto read_only = folder / "read-only";
  std::filesystem::create_directory(read_only);
  ::chmod(read_only.c_str(), 0555);
  struct Case {
    std::filesystem::path path;
    std::string reason;
    bool root_can_write;
  };
  const Case cases[] = {
      {"/dev/null/x/QuellBox.log", "Not a directory", false},
      {read_only / "QuellBox.log", "Permission denied", true},  // last: it may skip the rest
  };
  for (const auto& [path, reason, root_can_write] : cases) {
    SCOPED_TRACE(path);
    if (root_can_write && ::geteuid() == 0) GTEST_SKIP() << "a mode does not stop root";
    Pipe console;
    {
      logging::LogWriter writer(with_console(console, at(path)));
      EXPECT_FALSE(writer.file_path_utf8());
      auto logger = log_testing::logger_of(writer);
      logger->info("one");
      logger->info("two");
    }
    const auto lines = lines_of(console.read_all());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("warning tp.plugin.quellbox.touchportal: No log file: cannot open " +
                            logging::path_to_utf8(path) + " (" + reason + ")"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[2].find("test: two"), std::string::npos);
  }
}

TEST(LogFile, NoneWhenNoneIsChosen) {
  Pipe console;
  {
    logging::LogWriter writer(with_console(console, {logging::LogFileChoice::Where::none, {}}));
    EXPECT_FALSE(writer.file_path_utf8());
    log_testing::logger_of(writer)->info("only here");
  }
  const auto lines = lines_of(console.read_all());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("info    test: only here"), std::string::npos);
}

TEST(LogConsole, OnceTheWriterExistsALineToAClosedPipeDoesNotEndTheProcess) {
  std::signal(SIGPIPE, SIG_DFL);  // as the program starts
  {
    LogFolder folder;
    logging::LogWriter writer(log_testing::file_only(folder / "QuellBox.log"));
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  ASSERT_EQ(now.sa_handler, SIG_IGN) << "a write to a closed pipe would end the process";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // the reader goes away
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(LogConsole, AReaderGoneIsSaidOnceInTheFile) {
  LogFolder folder;
  const auto file = folder / "QuellBox.log";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read: EPIPE, not SIGPIPE
  auto options = log_testing::file_only(file);
  options.console = true;
  options.console_fd = fds[1];
  {
    logging::LogWriter writer(options);
    auto logger = log_testing::logger_of(writer);
    for (int i = 0; i < 3; ++i)
      logger->info("line {}", i);
  }
  ::close(fds[1]);
  const auto lines = lines_of(text_of(file));
  ASSERT_EQ(lines.size(), 5u);  // the header, the note, the three lines
  EXPECT_NE(lines[1].find("Standard output cannot be written (Broken pipe)"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[4].find("line 2"), std::string::npos);
}

}  // namespace

#endif
