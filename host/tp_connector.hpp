// Opening the socket to Touch Portal, within a deadline: Touch Portal on another computer may
// not answer at all (on loopback a refusal is immediate). An address is used as is, a host
// name is resolved first.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/tp_common.hpp"

namespace host {

class TPConnector {
 public:
  // `error` is "" once the socket is connected, else why it could not be, whole and ready for
  // the user ("cannot connect to Touch Portal at ...").
  using Done = std::function<void(const std::string& error)>;

  TPConnector(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket);

  // Calls `done` once, on the loop's thread, unless cancel() comes first. Every handler holds
  // `owner`, the connection this connector is part of, so that it finds the connector alive.
  // Thread: the loop's only.
  void start(const peer::Endpoint& endpoint, std::shared_ptr<void> owner, Done done);
  void cancel();

 private:
  void on_resolved(const boost::system::error_code& ec,
                   const boost::asio::ip::tcp::resolver::results_type& results,
                   const std::shared_ptr<void>& owner);
  void on_connected(const boost::system::error_code& ec);
  void report(const std::string& why);

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  peer::Endpoint endpoint_;
  Done done_;
  bool finished_ = false;  // done_ called or cancel()ed
};

}  // namespace host
