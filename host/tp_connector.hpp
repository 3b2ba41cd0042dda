// Opening the stream to Touch Portal, within a deadline: Touch Portal on another computer may
// not answer at all (on loopback a refusal is immediate).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/tp_common.hpp"
#include "io/machine.hpp"

namespace host {

class TPConnector {
 public:
  // `error` is "" once the stream is connected, else why it could not be, whole and ready for
  // the user ("cannot connect to Touch Portal at ...").
  using Done = std::function<void(const std::string& error, std::unique_ptr<io::Stream> stream)>;

  explicit TPConnector(io::Machine& machine);

  // Calls `done` once, on the loop's thread, unless cancel() comes first. Every handler holds
  // `owner`, the connection this connector is part of, so that it finds the connector alive.
  // Thread: the loop's only.
  void start(const peer::Endpoint& endpoint, std::shared_ptr<void> owner, Done done);
  void cancel();

 private:
  void report(const std::string& why, std::unique_ptr<io::Stream> stream = nullptr);

  io::Machine& machine_;
  std::unique_ptr<io::Connector> attempt_;
  std::unique_ptr<io::Timer> deadline_;
  peer::Endpoint endpoint_;
  Done done_;
  bool finished_ = false;  // done_ called or cancel()ed
};

}  // namespace host
