#pragma once
// A UDP forwarder between one client and a server on loopback that can go mute: from mute() on it
// drops every packet in both directions without a word, as a peer that stops answering (a
// pulled cable, a dead NAT mapping) looks to the other side.
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>

namespace testkit::relay {

class UdpGate {
 public:
  // Listens on 127.0.0.1 (an ephemeral port) and forwards to `server`.
  explicit UdpGate(boost::asio::ip::udp::endpoint server);
  ~UdpGate();
  UdpGate(const UdpGate&) = delete;
  UdpGate& operator=(const UdpGate&) = delete;

  std::uint16_t port() const;
  void mute();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit::relay
