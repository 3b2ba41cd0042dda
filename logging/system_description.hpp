// The operating system and processor the program runs on, for the first line of each log file.
// Any thread.
#pragma once

#include <string>

namespace logging {

// The system's name and version and the processor's architecture, e.g.
// "Linux 6.1.0-18-amd64 (x86_64)", "Darwin 22.1.0 (arm64)", "Windows 10.0.19045 (x86_64)".
std::string system_description();

}  // namespace logging
