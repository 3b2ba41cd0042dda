// tp-sim: a stand-in for Touch Portal, so that the plugin can be tried without it. It reads the
// plugin's entry.tp, listens where Touch Portal does, answers the pairing, prints what the
// plugin publishes and takes the user's presses, holds and setting changes on standard input.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "entry_file.hpp"
#include "line_server.hpp"
#include "simulator.hpp"
#include "text.hpp"
#include "touch_portal_sim.hpp"

namespace {

// The options this simulator words itself; common_usage() adds the ones both take.
const std::string USAGE = R"(usage: tp-sim [options]
  --entry PATH          the plugin's entry.tp (default: the generated one in the build tree)
  --host ADDRESS        address to listen on (default 127.0.0.1)
  --port N              port to listen on (default 12136; 0 picks a free one and prints it)
  --setting NAME=VALUE  a setting value for the pairing's info, instead of entry.tp's default
  --sdk-version N       sdkVersion in the info (default 10)
  --tp-version X.Y.Z    tpVersionString in the info (default 4.3.0)
  --raw                 also print every line on the wire (<< from the plugin, >> to it)
)" + sims::common_usage("tp-sim", 24);

// 1,048,576 bytes. LineServer reports a longer line through on_overlong_line, and the simulator
// prints a warning for it instead of parsing it.
constexpr std::size_t MAX_LINE_BYTES = 1 << 20;

// An entry still empty after the command line is read makes parse() search for the file, so run()
// gets a path either way.
struct Options {
  std::string entry;
  tp_sim::SimOptions sim;
  sims::CommonOptions common;
};

// Where the build puts the generated entry.tp, relative to this executable, then the sources.
std::string default_entry_path() {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  // /proc/self/exe is Linux's link to the running binary. If it cannot be read, ec is set and the
  // two candidates under the executable's directory are left out.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto dir = exe.parent_path();
    candidates.push_back(dir / "entry.tp");
    candidates.push_back(dir / "packaging" / "entry.tp");
  }
#ifdef QB_SOURCE_DIR
  candidates.push_back(std::filesystem::path(QB_SOURCE_DIR) / "packaging" / "entry.tp");
#endif
  for (const auto& path : candidates) {
    // Passing ec makes a missing or unreadable candidate count as no match instead of throwing, so
    // the search goes on to the next.
    if (std::filesystem::is_regular_file(path, ec)) return path.string();
  }
  std::vector<std::string> names;
  for (const auto& path : candidates)
    names.push_back(path.string());
  throw sims::UsageError(fmt::format("no entry.tp found (looked at {}); give one with --entry PATH",
                                     sims::join(names, ", ")));
}

Options parse(int argc, char** argv) {
  Options o;
  // Set before the command line is read, so a port given there replaces it.
  o.common.port = 12136;
  sims::parse_command_line(argc, argv, USAGE, o.common, [&](sims::Args& args) {
    if (auto v = args.value("--entry")) {
      o.entry = *v;
    } else if (auto setting = args.value("--setting")) {
      // Splits at the first '=', so A=b=c sets A to "b=c" and A= sets an empty value. Whether
      // entry.tp has such a setting is checked later, in the TouchPortalSim constructor, once the
      // file is loaded.
      const auto eq = setting->find('=');
      if (eq == std::string::npos) throw sims::UsageError("--setting takes NAME=VALUE");
      o.sim.settings.emplace_back(setting->substr(0, eq), setting->substr(eq + 1));
    } else if (auto sdk = args.value("--sdk-version")) {
      try {
        o.sim.sdk_version = std::stoi(*sdk);
      } catch (const std::exception&) {
        throw sims::UsageError(fmt::format("--sdk-version {}: not a number", *sdk));
      }
    } else if (auto tp = args.value("--tp-version")) {
      o.sim.tp_version = *tp;
    } else {
      return false;
    }
    return true;
  });
  o.sim.raw = o.common.raw;
  // Searched for only now, because default_entry_path() throws when it finds nothing, which must
  // not stop a run that names its own file.
  if (o.entry.empty()) o.entry = default_entry_path();
  return o;
}

// Locals are destroyed in reverse order: the server goes first, while the simulator its callbacks
// point to still exists, and the session last, because both others were given references to its
// members. The entry and the settings are checked before the server binds its port.
int run(const Options& options) {
  sims::Session session("tp-sim", options.common);
  auto entry = tp_sim::load_entry_file(options.entry);
  session.transcript.line(
      fmt::format("tp-sim: {}: plugin {}, version {}, {} actions, {} states, {} settings",
                  entry.path, sims::quote(entry.plugin_id), entry.version, entry.actions.size(),
                  entry.states.size(), entry.settings.size()));
  tp_sim::TouchPortalSim sim(std::move(entry), options.sim, session.transcript, session.signal,
                             session.loop);
  tp_sim::LineServer server(session.loop, options.common.host, options.common.port, sim.callbacks(),
                            MAX_LINE_BYTES);
  return session.serve(sim, server);
}

}  // namespace

int main(int argc, char** argv) {
  return sims::run_main(
      "tp-sim", USAGE, [&] { return parse(argc, argv); }, run);
}
