#include "logging/program_path.hpp"

#include <cstdint>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <climits>
#include <cstdlib>
#endif

namespace logging {

#ifdef _WIN32
std::optional<std::filesystem::path> running_program_path() {
  // A path may be longer than MAX_PATH; the buffer grows until the name fits.
  std::vector<wchar_t> name(MAX_PATH);
  while (name.size() <= 32768) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return std::nullopt;
    if (length < name.size()) return std::filesystem::path(std::wstring(name.data(), length));
    name.resize(name.size() * 2);
  }
  return std::nullopt;
}
#elif defined(__APPLE__)
std::optional<std::filesystem::path> running_program_path() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);  // says the size it needs
  std::vector<char> name(size + 1);
  if (::_NSGetExecutablePath(name.data(), &size) != 0) return std::nullopt;
  // The path the program was started by, maybe relative or through a link.
  char real[PATH_MAX];
  if (::realpath(name.data(), real) == nullptr) return std::nullopt;
  return std::filesystem::path(real);
}
#else
std::optional<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return program;
}
#endif

std::string path_to_utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace logging
