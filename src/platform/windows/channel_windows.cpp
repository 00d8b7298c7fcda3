// The instance channel on Windows: the named pipe \\.\pipe\Tessary, served through Asio's
// Windows handles so a waiting accept holds no thread.
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <chrono>
#include <thread>

#include "platform/channel.h"
#include "platform/platform.h"
#include "platform/windows/text_windows.h"

namespace tessary::platform {

namespace asio = boost::asio;

namespace {

// The pipe for the runtime folder's channel is the one the program is known by; a channel
// asked for at another place (tests run side by side) gets a pipe of its own.
std::wstring pipe_name(const fs::path& place) {
  std::wstring name = L"\\\\.\\pipe\\Tessary";
  if (auto dir = runtime_dir(); dir && place == *dir / "tessary.sock") return name;
  std::wstring suffix = place.wstring();
  for (auto& c : suffix)
    if (c == L'\\') c = L'/';
  return name + L"." + suffix;
}

// One instance of the pipe waiting for a writer. Only the first may be created while no
// other process serves the name.
HANDLE create_instance(const std::wstring& name, bool first) {
  DWORD open_mode =
      PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return CreateNamedPipeW(
      name.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 0, 64 * 1024, 0, nullptr);
}

}  // namespace

struct ChannelListener::State {
  asio::any_io_executor executor;
  std::wstring name;
  ChannelStream waiting;  // the instance the next writer connects to
};

ChannelListener::ChannelListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChannelListener::ChannelListener(ChannelListener&&) noexcept = default;
ChannelListener::~ChannelListener() = default;

bool channel_closed(const boost::system::error_code& ec) {
  // A writer that closes its end breaks the pipe; that is the end of its message.
  return ec == asio::error::eof || ec == asio::error::broken_pipe ||
         ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED;
}

Result<ChannelListener> ChannelListener::open(asio::any_io_executor ex, const fs::path& place) {
  std::wstring name = pipe_name(place);
  HANDLE pipe = create_instance(name, true);
  if (pipe == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)
      return fail("outra cópia já atende " + utf8_from_wide(name));
    return std::unexpected(windows_error(error));
  }
  return ChannelListener(
      std::make_unique<State>(State{ex, std::move(name), ChannelStream(ex, pipe)}));
}

asio::awaitable<Result<ChannelStream>> ChannelListener::accept() {
  auto& waiting = state_->waiting;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, unused] =
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
          [&waiting](auto handler) {
            asio::windows::overlapped_ptr op(waiting.get_executor(), std::move(handler));
            BOOL ok = ConnectNamedPipe(waiting.native_handle(), op.get());
            DWORD error = GetLastError();
            // The writer came first, and may even have written and left already (NO_DATA):
            // what it wrote is still there to read.
            if (!ok && (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA)) {
              op.complete(boost::system::error_code(), 0);
            } else if (!ok && error != ERROR_IO_PENDING) {
              op.complete(boost::system::error_code(static_cast<int>(error),
                                                    asio::error::get_system_category()),
                          0);
            } else {
              op.release();
            }
          },
          token);
  (void)unused;
  if (ec) co_return fail(ec.message());
  HANDLE next = create_instance(state_->name, false);
  if (next == INVALID_HANDLE_VALUE) co_return std::unexpected(last_error());
  ChannelStream connected = std::exchange(waiting, ChannelStream(state_->executor, next));
  co_return std::move(connected);
}

bool write_to_channel(const fs::path& place, std::string_view message, int attempts) {
  std::wstring name = pipe_name(place);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int i = 0; i < attempts && pipe == INVALID_HANDLE_VALUE; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pipe = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (pipe == INVALID_HANDLE_VALUE) return false;
  bool written = true;
  while (written && !message.empty()) {
    DWORD n = 0;
    auto chunk = static_cast<DWORD>(std::min<std::size_t>(message.size(), 64 * 1024));
    written = WriteFile(pipe, message.data(), chunk, &n, nullptr) && n > 0;
    message.remove_prefix(n);
  }
  // What was written stays readable after the close, which ends the message.
  CloseHandle(pipe);
  return written;
}

}  // namespace tessary::platform
