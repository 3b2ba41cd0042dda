// Where the running program is, and paths as UTF-8 text. Any thread.
//
// The log file lives beside the program, wherever it was started from: Touch Portal starts a
// plugin with a working folder of its own choosing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

// The running program's file, symbolic links resolved (a link to the program finds the real
// one); nothing if the system does not say.
std::optional<std::filesystem::path> running_program_path();

// A path as UTF-8 (Windows keeps paths in UTF-16, never in its ANSI code page), and back.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace logging
