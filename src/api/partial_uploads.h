// Uploads that stopped before their last byte (Wi-Fi gone, screen locked, page suspended),
// kept in the temporary folder so that the phone sends only the rest. One is known by its
// phone, batch, name and announced size; only one request writes it at a time, and a request
// that resumes it takes it over from one that may still hang on a dead connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "platform/platform.h"

namespace tessary::api {

struct PartialKey {
  std::string device_id;
  std::string batch_id;
  std::string name;  // as the phone gave it
  std::uint64_t size = 0;
  auto operator<=>(const PartialKey&) const = default;
};

class PartialUploads {
  struct Slot;
  struct Shared;

 public:
  using Clock = std::chrono::steady_clock;

  // The right to write one upload, from a request. Released (the upload kept for later) when
  // the request ends without finishing or dropping it.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();

    struct Stop {
      enum class Why { taken_over, too_long, write_failed } why;
      std::optional<Error> error;  // the system's, when writing failed
    };
    // Appends a chunk of the body: refused once another request took the upload over, or
    // when the chunk would pass the announced size.
    std::expected<void, Stop> append(std::span<const std::byte> chunk);
    std::uint64_t received() const;
    std::uint64_t size() const;
    // Whether this request still writes the upload: no other took it over, none removed it.
    bool writes() const;
    // Closes the complete file and hands it to the caller: the upload is forgotten.
    Result<std::filesystem::path> finish();
    // Forgets the upload and removes what was kept.
    void drop();

   private:
    friend class PartialUploads;
    Claim(std::shared_ptr<Shared> shared, std::shared_ptr<Slot> slot, std::uint64_t writer,
          platform::OutputFile file, boost::asio::any_io_executor executor);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Slot> slot_;
    std::uint64_t writer_ = 0;
    platform::OutputFile file_;
    boost::asio::any_io_executor executor_;
  };

  // Uploads idle for `max_age` are removed.
  PartialUploads(std::filesystem::path folder, Clock::duration max_age);

  // Bytes kept of this upload; 0 when none.
  std::uint64_t received(const PartialKey& key) const;
  // Starts the upload from its first byte, replacing whatever was kept of it. Nothing while
  // another request writes it from its start: two files of one name and size sent at once.
  Result<std::optional<Claim>> start(const PartialKey& key, boost::asio::any_io_executor executor);
  // Continues the kept upload at `offset`. When what is kept does not end there, nothing is
  // taken and the answer is the number of bytes kept.
  std::expected<Result<Claim>, std::uint64_t> resume(const PartialKey& key, std::uint64_t offset,
                                                     boost::asio::any_io_executor executor);
  // Removes the uploads of a batch that was closed.
  void drop_batch(const std::string& batch_id);

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessary::api
