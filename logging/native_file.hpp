// The log file as the operating system holds it: opened for appending and held by one process
// at a time, written without a buffer of ours (each write reaches the system at once), renamed
// while open. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace logging {

class NativeFile {
 public:
  NativeFile() = default;
  NativeFile(NativeFile&& other) noexcept;
  NativeFile& operator=(NativeFile&& other) noexcept;
  NativeFile(const NativeFile&) = delete;
  NativeFile& operator=(const NativeFile&) = delete;
  ~NativeFile() { close(); }

  enum class Opened { ok, in_use, failed };
  // Opens or creates `path` for appending, and holds it: another process that opens it so gets
  // in_use (POSIX: flock, exclusive and non-blocking; Windows: a share mode without writers).
  // `error` says why it failed.
  static Opened open(const std::filesystem::path& path, NativeFile& file, std::string& error);

  bool write(std::string_view text, std::string& error);
  std::uint64_t size() const { return size_; }
  bool is_open() const;
  void close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
};

// Renames `from` to `to`, replacing it. A missing `from` is no failure: nothing to rename.
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::string& error);

// The system's text for its last error (errno; Windows: GetLastError()), in UTF-8.
std::string last_system_error();

}  // namespace logging
