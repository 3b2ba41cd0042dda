// quellbox-sim: a stand-in for QuellBox, so that the plugin can be tried without it. It serves
// QuellBox's WebSocket endpoint, keeps a meeting's status and a list of custom actions, applies
// and prints every command it receives, and takes commands on standard input to change the
// meeting or to break the connection.
#include <string>
#include <vector>

#include "quellbox_sim.hpp"
#include "simulator.hpp"
#include "ws_server.hpp"

namespace {

// The options this simulator words itself; common_usage() adds the ones both take.
const std::string USAGE = R"(usage: quellbox-sim [options]
  --host ADDRESS          address to listen on (default 127.0.0.1)
  --port N                port to listen on (default 3492; 0 picks a free one and prints it)
  --status FIELD=VALUE    initial status (default mute=inactive call=active video=inactive
                          record=inactive share=inactive control=teams)
  --custom-actions A,B,C  the custom actions (default: the catalog's custom names; "" for none)
  --raw                   also print every frame on the wire (<< from clients, >> to them)
)" + sims::common_usage("quellbox-sim", 26);

constexpr std::size_t MAX_MESSAGE_BYTES = 1 << 20;

struct Options {
  quellbox_sim::SimOptions sim;
  sims::CommonOptions common;
};

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const auto comma = text.find(',', start);
    auto name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) names.push_back(std::move(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

Options parse(int argc, char** argv) {
  Options o;
  o.common.port = 3492;
  o.sim.custom_actions = quellbox_sim::default_custom_actions();
  sims::parse_command_line(argc, argv, USAGE, o.common, [&](sims::Args& args) {
    if (auto status = args.value("--status")) {
      const auto eq = status->find('=');
      if (eq == std::string::npos) throw sims::UsageError("--status takes FIELD=VALUE");
      o.sim.status.emplace_back(status->substr(0, eq), status->substr(eq + 1));
    } else if (auto names = args.value("--custom-actions")) {
      o.sim.custom_actions = split_commas(*names);
    } else {
      return false;
    }
    return true;
  });
  o.sim.raw = o.common.raw;
  return o;
}

int run(const Options& options) {
  sims::Session session("quellbox-sim", options.common);
  quellbox_sim::QuellBoxSim sim(options.sim, session.transcript, session.signal);
  quellbox_sim::WsServer server(session.loop, options.common.host, options.common.port,
                                sim.callbacks(), MAX_MESSAGE_BYTES);
  return session.serve(sim, server);
}

}  // namespace

int main(int argc, char** argv) {
  return sims::run_main(
      "quellbox-sim", USAGE, [&] { return parse(argc, argv); }, run);
}
