#include "host/tp_connector.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/connect.hpp>

#include "tables/limits.hpp"

namespace host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

TPConnector::TPConnector(asio::io_context& io, tcp::socket& socket)
    : socket_(socket), resolver_(io), deadline_(io) {}

void TPConnector::start(const peer::Endpoint& endpoint, std::shared_ptr<void> owner, Done done) {
  endpoint_ = endpoint;
  done_ = std::move(done);
  deadline_.expires_after(limits::TP_CONNECT_TIMEOUT);
  deadline_.async_wait([this, owner](const error_code& ec) {
    if (!ec) report("timed out");
  });
  error_code ec;
  const auto address = asio::ip::make_address(endpoint_.host, ec);
  if (!ec) {
    socket_.async_connect(tcp::endpoint(address, endpoint_.port),
                          [this, owner](const error_code& e) { on_connected(e); });
    return;
  }
  resolver_.async_resolve(
      endpoint_.host, std::to_string(endpoint_.port),
      [this, owner](const error_code& e, const tcp::resolver::results_type& results) {
        on_resolved(e, results, owner);
      });
}

void TPConnector::cancel() {
  finished_ = true;
  deadline_.cancel();
  resolver_.cancel();
}

void TPConnector::on_resolved(const error_code& ec, const tcp::resolver::results_type& results,
                              const std::shared_ptr<void>& owner) {
  if (finished_) return;
  if (ec) return report(ec.message());
  asio::async_connect(socket_, results, [this, owner](const error_code& e, const tcp::endpoint&) {
    on_connected(e);
  });
}

void TPConnector::on_connected(const error_code& ec) {
  if (finished_) return;
  report(ec ? ec.message() : "");
}

void TPConnector::report(const std::string& why) {
  if (finished_) return;
  finished_ = true;
  deadline_.cancel();
  done_(why.empty() ? why
                    : "cannot connect to Touch Portal at " + endpoint_.host + ":" +
                          std::to_string(endpoint_.port) + ": " + why);
}

}  // namespace host
