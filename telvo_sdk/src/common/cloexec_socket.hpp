#pragma once
// Asio opens sockets without SOCK_CLOEXEC. Opening the descriptor here instead means no child
// process started meanwhile by another thread of the host inherits it, and it is marked before
// asio can bind or connect it.
#include "common/socket_mark.hpp"

#include "telvo_protocol/common/fd.hpp"

#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace vmsdk {

template <typename Socket, typename Protocol>
boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
  telvo_protocol::Fd fd(
      ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol()));
  if (!fd) return {errno, boost::system::system_category()};
  mark_socket(fd.get());
  boost::system::error_code ec;
  socket.assign(protocol, fd.get(), ec);
  // Assigned, the socket closes it; refused, it is closed here.
  if (!ec) fd.release();
  return ec;
}

}  // namespace vmsdk
