/*
 * Forwards UDP datagrams between a client and one server on its own io thread. The front socket,
 * on an ephemeral loopback port, receives the client's datagrams. The back socket, connected to
 * the server, forwards them and receives the replies. While muted, both directions are dropped but
 * reading goes on.
 */
#include "testkit/relay/udp_gate.hpp"

#include <array>
#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace testkit::relay {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct UdpGate::Impl {
  asio::io_context ioc;
  udp::socket front{ioc};  // the client's side
  udp::socket back{ioc};   // the server's side
  udp::endpoint server;
  udp::endpoint client;  // io thread only
  udp::endpoint from;    // io thread only
  std::array<std::uint8_t, 65536> up{};
  std::array<std::uint8_t, 65536> down{};
  std::atomic<bool> muted{false};
  std::thread thread;

  explicit Impl(udp::endpoint s) : server(s) {
    front.open(udp::v4());
    front.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    back.open(server.protocol());
    back.connect(server);
    read_front();
    read_back();
    thread = std::thread([this] { ioc.run(); });
  }

  void read_front() {
    front.async_receive_from(asio::buffer(up), from, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      // The latest sender becomes the client that replies go to.
      client = from;
      boost::system::error_code ignored;
      if (!muted) back.send(asio::buffer(up.data(), n), 0, ignored);
      read_front();
    });
  }

  void read_back() {
    back.async_receive(asio::buffer(down), [this](boost::system::error_code ec, std::size_t n) {
      // Only cancellation ends this loop; any other receive error drops that datagram.
      if (ec == asio::error::operation_aborted) return;
      boost::system::error_code ignored;
      // A zero port means no client has sent yet, so earlier replies are dropped.
      if (!ec && !muted && client.port() != 0) front.send_to(asio::buffer(down.data(), n), client, 0, ignored);
      read_back();
    });
  }
};

UdpGate::UdpGate(udp::endpoint server) : impl_(std::make_unique<Impl>(server)) {}

UdpGate::~UdpGate() {
  // The sockets are closed on the io thread before it is joined.
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ec;
    impl_->front.close(ec);
    impl_->back.close(ec);
    impl_->ioc.stop();
  });
  impl_->thread.join();
}

std::uint16_t UdpGate::port() const { return impl_->front.local_endpoint().port(); }

void UdpGate::mute() { impl_->muted = true; }

}  // namespace testkit::relay
