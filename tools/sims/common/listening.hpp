// Where a simulator listens, from its command line, and what it says when it cannot.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace sims {

// Where a simulator listens, from its command line; throws std::runtime_error for a host that is
// no address.
inline boost::asio::ip::tcp::endpoint listening_endpoint(const std::string& host,
                                                         unsigned short port) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("bad listening address " + host + ": " + ec.message());
  return {address, port};
}

// What a simulator throws when it cannot listen where it was told to.
inline std::runtime_error cannot_listen(const std::string& host, unsigned short port,
                                        const boost::system::error_code& ec) {
  return std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                            ec.message());
}

}  // namespace sims
