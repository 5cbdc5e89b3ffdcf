// Appending the bytes of an Asio buffer sequence to a string, for the layers that gather writes.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <string>

namespace relay {

// Appends every buffer of the sequence to `to`, in order; returns how many bytes.
template <class ConstBuffers>
std::size_t AppendBuffers(std::string& to, const ConstBuffers& buffers) {
  std::size_t n = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    const boost::asio::const_buffer b(*it);
    to.append(static_cast<const char*>(b.data()), b.size());
    n += b.size();
  }
  return n;
}

}  // namespace relay
