#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include "logging/command_line.hpp"
#include "logging/log_writer.hpp"
#include "plugin/quellbox_plugin.hpp"
#include "tables/ids.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// What the setting "Log file" shows.
std::string log_file_shown(const logging::LogWriter& writer, const logging::LogFileChoice& file) {
  if (const auto& path = writer.file_path_utf8()) return *path;
  if (file.where == logging::LogFileChoice::Where::none)
    return "(none: turned off with --no-log-file)";
  return std::string(quellbox::LOG_FILE_NONE);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // One heap for all threads: the loop's thread and the log writer's would otherwise each get an
  // arena of their own, which costs resident memory for nothing at this plugin's rate of
  // allocation. (glibc's setting: the allocators of macOS and Windows have none like it.)
  mallopt(M_ARENA_MAX, 1);
#endif
  const auto parsed = logging::parse_logging_arguments(logging::process_arguments(argc, argv));
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    // Before any log exists: a builder's mistake, said where they typed the command.
    std::fprintf(stderr, "%s\nusage: quellbox-plugin [options]\n%s", error->c_str(),
                 logging::LOGGING_USAGE);
    return 2;
  }
  const auto& arguments = std::get<logging::LoggingArguments>(parsed);

  logging::LogWriter writer(
      {.file = arguments.file,
       .logger_name = std::string(quellbox::PLUGIN_ID),
       .version = "QuellBox plugin " + std::string(quellbox::PLUGIN_VERSION)});
  int status = 0;
  {
    quellbox::Options options;
    options.log_sinks = {writer.sink()};
    options.plugin_log_level = arguments.level.value_or(spdlog::level::info);
    options.log_file = log_file_shown(writer, arguments.file);
    status = quellbox::QuellBoxPlugin(std::move(options)).main();
  }
  // What the console or the disk has not taken within the exit budget is left.
  writer.finish();
  return status;
}
