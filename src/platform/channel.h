// The channel a second copy of the program writes its request into: a Unix stream socket on
// Linux (mode 0600), a named pipe on Windows. Only the transport lives here; the lines it
// carries belong to the instance module.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <filesystem>
#include <memory>
#include <string_view>
#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/local/stream_protocol.hpp>
#endif

#include "core/error.h"

namespace tessary::platform {

// One writer's connection, read with Asio.
#ifdef _WIN32
using ChannelStream = boost::asio::windows::stream_handle;
#else
using ChannelStream = boost::asio::local::stream_protocol::socket;
#endif

// Whether a read error only means that the writer is done.
bool channel_closed(const boost::system::error_code& ec);

class ChannelListener {
 public:
  ChannelListener(ChannelListener&&) noexcept;
  ChannelListener& operator=(ChannelListener&&) = delete;
  ~ChannelListener();

  // Starts serving the channel at `place` unless another process already serves it.
  static Result<ChannelListener> open(boost::asio::any_io_executor ex,
                                      const std::filesystem::path& place);
  // The next writer; an error means the channel must be opened anew.
  boost::asio::awaitable<Result<ChannelStream>> accept();

 private:
  struct State;
  explicit ChannelListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Connects to the channel at `place` (up to `attempts` tries 100 ms apart) and writes the
// message; false when nobody served it or the write failed.
bool write_to_channel(const std::filesystem::path& place, std::string_view message, int attempts);

}  // namespace tessary::platform
