// Opening the socket to Touch Portal, within a deadline: Touch Portal on another computer may
// not answer at all (on loopback a refusal is immediate). An address is used as is, a host
// name is resolved first.
#pragma once

#include <functional>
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

  // Calls `done` once, on the io_context's thread, unless cancel() comes first. Lifetime as
  // the connection's (see TPConnection): the handlers capture raw `this`.
  void start(const Endpoint& endpoint, Done done);
  void cancel();

 private:
  void on_resolved(const boost::system::error_code& ec,
                   const boost::asio::ip::tcp::resolver::results_type& results);
  void on_connected(const boost::system::error_code& ec);
  void report(const std::string& why);

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  Endpoint endpoint_;
  Done done_;
  bool finished_ = false;  // done_ called or cancel()ed
};

}  // namespace host
