// Files on their way to phones: the send-request queue with its settling delay, the choice
// of target phones, and the output-folder watch with the hourly outbox maintenance.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "state/app_state.h"

namespace tessary {

struct SendTimings {
  std::chrono::milliseconds settle{700};
  std::chrono::milliseconds scan{2000};
  std::chrono::seconds maintenance{3600};
};

// Adds a path to the send-request queue; the first path of a quiet queue starts the settling
// task, which sends once no path has arrived for a whole settling period.
void enqueue_send(std::shared_ptr<AppState> state, boost::asio::any_io_executor ex,
                  std::filesystem::path path, SendTimings timings = {});

// Resolves the target phones (none: notice and pairing window; one: it; several: the user's
// choice) and queues the files in the outbox.
boost::asio::awaitable<void> send_files(std::shared_ptr<AppState> state,
                                        std::vector<std::filesystem::path> paths, bool from_output);

// Watches the output folder forever.
boost::asio::awaitable<void> run_output_watch(std::shared_ptr<AppState> state,
                                              SendTimings timings = {});

// Whether a name in the output folder may be sent (temporary and system files are not).
bool is_candidate_name(std::string_view name);

}  // namespace tessary
