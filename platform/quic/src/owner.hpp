#pragma once

#include <memory>

namespace platform::quic::detail {

class ConnectionCore;

// What the public handles share: when the last one goes, the connection is closed.
struct Owner {
  std::shared_ptr<ConnectionCore> core;
  ~Owner();
};

}  // namespace platform::quic::detail
