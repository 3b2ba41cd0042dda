/*
 * Races one connection attempt against a timer: whichever reports first settles the outcome in
 * report(), and finished_ makes the loser, or anything after cancel(), do nothing.
 */
#include "host/tp_connector.hpp"

#include <utility>

#include "tables/limits.hpp"

namespace host {

TPConnector::TPConnector(io::Machine& machine)
    : machine_(machine), deadline_(machine.timers().timer()) {}

void TPConnector::start(const peer::Endpoint& endpoint, std::shared_ptr<void> owner, Done done) {
  endpoint_ = endpoint;
  done_ = std::move(done);
  deadline_->wait_until(machine_.timers().now() + limits::TP_CONNECT_TIMEOUT,
                        [this, owner] { report("timed out"); });
  attempt_ = machine_.connector();
  attempt_->connect(endpoint_,
                    [this, owner](const io::error_code& ec, std::unique_ptr<io::Stream> stream) {
                      report(ec ? ec.message() : "", std::move(stream));
                    });
}

void TPConnector::cancel() {
  finished_ = true;
  deadline_->cancel();
  // Already null when done_ itself leads here, because report() has moved the attempt into a
  // local.
  attempt_.reset();
}

void TPConnector::report(const std::string& why, std::unique_ptr<io::Stream> stream) {
  if (finished_) return;
  finished_ = true;
  deadline_->cancel();
  // The attempt's callback may be running: it goes once done.
  auto attempt = std::move(attempt_);
  // An empty `why` passes through as success; "timed out" for host pc, port 9000 becomes "cannot
  // connect to Touch Portal at pc:9000: timed out".
  done_(why.empty() ? why
                    : "cannot connect to Touch Portal at " + endpoint_.host + ":" +
                          std::to_string(endpoint_.port) + ": " + why,
        std::move(stream));
}

}  // namespace host
