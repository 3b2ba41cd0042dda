/*
 * Opens, appends to and renames the log file directly through the system's calls, once for Windows
 * and once for POSIX, with the same contract. open() takes the handle together with its exclusive
 * hold, and close() gives up both. The size is read once at opening and then advanced by write(),
 * so callers can check their limit without asking the system. Errors become text at once, before
 * another call can replace the system's last error.
 */
#include "logging/native_file.hpp"

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#endif

namespace logging {

// The members' initial values make this an empty file first, so the close() inside the assignment
// has nothing to close.
NativeFile::NativeFile(NativeFile&& other) noexcept {
  *this = std::move(other);
}

#ifdef _WIN32

std::string last_system_error() {
  // Read before anything else, as the calls below may change it.
  const DWORD code = ::GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // If the system has no text for the code, `wide` is empty and the result is the number, such as
  // "error 5".
  std::wstring wide(text ? text : L"", length);
  ::LocalFree(text);
  // System messages end in a full stop and a line break, which would split the log line they are
  // quoted in.
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.'))
    wide.pop_back();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                        nullptr, nullptr);
  return utf8.empty() ? "error " + std::to_string(code) : utf8;
}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
  close();
  handle_ = std::exchange(other.handle_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

NativeFile::Opened NativeFile::open(const std::filesystem::path& path, NativeFile& file,
                                    std::string& error) {
  // Readers (an editor, a tail) may open it; a second writer may not. FILE_SHARE_DELETE lets
  // the file be renamed while open, for its rotation.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Tested before last_system_error(), whose own calls may change the code.
    const bool in_use = ::GetLastError() == ERROR_SHARING_VIOLATION;
    error = last_system_error();
    return in_use ? Opened::in_use : Opened::failed;
  }
  LARGE_INTEGER size{};
  ::GetFileSizeEx(handle, &size);
  // Reached only on success: this closes whatever `file` held before, while a failed open leaves
  // it as it was.
  file = NativeFile();
  file.handle_ = handle;
  file.size_ = static_cast<std::uint64_t>(size.QuadPart);
  return Opened::ok;
}

bool NativeFile::write(std::string_view text, std::string& error) {
  // The system may take only part of the text, so the rest is offered again. `size_` grows by what
  // was really written, even if a later step fails.
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      error = last_system_error();
      return false;
    }
    text.remove_prefix(written);
    size_ += written;
  }
  return true;
}

bool NativeFile::is_open() const {
  return handle_ != nullptr;
}

void NativeFile::close() {
  if (handle_ != nullptr) ::CloseHandle(std::exchange(handle_, nullptr));
  size_ = 0;
}

bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::string& error) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  const DWORD code = ::GetLastError();
  // With three files kept, the first rotation finds no .2 or .1 to move; both steps must succeed
  // for the live file to become .1.
  if (code == ERROR_FILE_NOT_FOUND) return true;
  error = last_system_error();
  return false;
}

#else

std::string last_system_error() {
  // Uses errno as it stands, so call it directly after the call that failed.
  return std::generic_category().message(errno);
}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
  close();
  fd_ = std::exchange(other.fd_, -1);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

NativeFile::Opened NativeFile::open(const std::filesystem::path& path, NativeFile& file,
                                    std::string& error) {
  // O_CLOEXEC keeps the descriptor from programs this process starts; an inherited one would keep
  // the lock held after close() here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = last_system_error();
    return Opened::failed;
  }
  // A lock held by an open file, not by the process: a second open in this process is refused
  // as another process's is. A file system without such locks is written unlocked.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    error = "in use by another writer";
    ::close(fd);
    return Opened::in_use;
  }
  struct stat status {};
  ::fstat(fd, &status);
  // As on Windows, `file` is replaced only once the new one is open.
  file = NativeFile();
  file.fd_ = fd;
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  return Opened::ok;
}

bool NativeFile::write(std::string_view text, std::string& error) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      // A signal came before any byte was written: the same text is tried again.
      if (errno == EINTR) continue;
      error = last_system_error();
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
  return true;
}

bool NativeFile::is_open() const {
  return fd_ >= 0;
}

void NativeFile::close() {
  // Closing the descriptor also releases the flock, so another process can then take the file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  size_ = 0;
}

bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::string& error) {
  // An open descriptor follows the renamed file, so writes go on into the old file until it is
  // closed.
  if (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return true;
  error = last_system_error();
  return false;
}

#endif

}  // namespace logging
