// The Linux implementation of the transport's sockets: one descriptor each, closed on exec.
#pragma once

#include "platform/Socket.h"

namespace Nyx {

class LinuxSocketFactory : public ISocketFactory {
  public:
    std::unique_ptr<ISocket> Open(SocketKind kind, int& error) override;
};

}  // namespace Nyx
