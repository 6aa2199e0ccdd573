#pragma once
// Asio opens sockets without SOCK_CLOEXEC. Opening the descriptor here instead means no child
// process started meanwhile by another thread of the host inherits it, and it is marked before
// asio can bind or connect it.
#include "common/socket_mark.hpp"

#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vmsdk {

template <typename Socket, typename Protocol>
boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
  const int fd =
      ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  mark_socket(fd);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace vmsdk
