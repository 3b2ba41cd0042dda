// start-command.exe: starts the command line held in the environment variable QB_START_COMMAND
// the way Windows starts a program from one whole command line, CreateProcessW with no
// application name: Windows takes the program from the line's first word, quoted or up to the
// first space. Standard input, output and error are handed on, the program's full path is
// printed before it runs ("start-command: started PATH"), and its exit status is returned.
// 125: no command; 126: Windows could not start it.
//
// Built with the cross compiler by scripts/test-windows.sh, run under Wine by test_blackbox.
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

constexpr DWORD MAX_COMMAND_LINE = 32767;  // CreateProcessW's limit, in characters

// The whole command line as one writable buffer (CreateProcessW may write into it).
std::vector<wchar_t> command_line() {
  std::vector<wchar_t> text(MAX_COMMAND_LINE + 1);
  const DWORD length = GetEnvironmentVariableW(L"QB_START_COMMAND", text.data(), MAX_COMMAND_LINE);
  if (length == 0 || length >= MAX_COMMAND_LINE) return {};
  text.resize(length + 1);
  return text;
}

void print_image_path(HANDLE process) {
  std::vector<wchar_t> path(MAX_PATH * 4);
  auto size = static_cast<DWORD>(path.size());
  if (QueryFullProcessImageNameW(process, 0, path.data(), &size))
    std::printf("start-command: started %ls\n", path.data());
  else
    std::printf("start-command: started a program whose path Windows does not tell (%lu)\n",
                GetLastError());
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto line = command_line();
  if (line.empty()) {
    std::fprintf(stderr, "start-command: QB_START_COMMAND holds no command line\n");
    return 125;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &started)) {
    std::fprintf(stderr, "start-command: CreateProcessW failed (%lu) for %ls\n", GetLastError(),
                 line.data());
    return 126;
  }
  CloseHandle(started.hThread);
  print_image_path(started.hProcess);
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(started.hProcess, &status);
  CloseHandle(started.hProcess);
  return static_cast<int>(status);
}
