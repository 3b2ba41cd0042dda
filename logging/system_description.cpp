/*
 * Builds a one-line name for the operating system and processor, with one implementation for
 * Windows and one based on uname. When the version query fails, each falls back to fixed words, so
 * the caller gets text to log rather than an error.
 */
#include "logging/system_description.hpp"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace logging {

#ifdef _WIN32
namespace {

// GetVersionEx says 6.2 to a program without a compatibility manifest; ntdll's RtlGetVersion
// says the real version.
std::string windows_version() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const FARPROC found = ntdll ? ::GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  OSVERSIONINFOW info{};
  // RtlGetVersion reads this size to learn which structure it was given, so it is set before the
  // call.
  info.dwOSVersionInfoSize = sizeof(info);
  // Zero is the NTSTATUS for success. The null test comes first, so a failed lookup never becomes
  // a call.
  if (found == nullptr || reinterpret_cast<GetVersion>(reinterpret_cast<void*>(found))(&info) != 0)
    return "Windows";
  return fmt::format("Windows {}.{}.{}", info.dwMajorVersion, info.dwMinorVersion,
                     info.dwBuildNumber);
}

const char* processor_architecture() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);  // the machine's, not the one an emulated program sees
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "arm";
    default:
      return "unknown processor";
  }
}

}  // namespace

std::string system_description() {
  return fmt::format("{} ({})", windows_version(), processor_architecture());
}
#else
std::string system_description() {
  struct utsname names {};
  if (::uname(&names) != 0) return "an unknown system";
  return fmt::format("{} {} ({})", names.sysname, names.release, names.machine);
}
#endif

}  // namespace logging
