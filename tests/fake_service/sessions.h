// The Beast side of the fake service; included by its .cpp files only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>

#include "fake_service/state.h"

namespace orvy::fake::detail {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Serves one accepted connection: the TLS handshake when tls is set, then requests
// until the client goes, or the gateway when a request upgrades.
void ServeConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<FakeService::State> state,
                     boost::asio::ssl::context* tls);

// Runs one gateway socket on a stream whose upgrade request has been read.
template <class Stream>
void ServeGateway(Stream stream, UpgradeRequest upgrade, Request recorded, std::shared_ptr<FakeService::State> state);

}  // namespace orvy::fake::detail
