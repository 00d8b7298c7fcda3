// Errors as values: a chain of context messages, printed outermost first.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps the error in an outer context ("criando /x" over "Permission denied").
  Error& context(std::string outer) & {
    chain_.push_back(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }

  // "outer: inner: innermost".
  std::string text() const;
  // The innermost message, as the failing call reported it.
  const std::string& root() const { return chain_.front(); }

 private:
  std::vector<std::string> chain_;  // innermost first
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// The system's text for an errno value.
Error errno_error(int error_number);

// Adds context to a failed result and passes a good one through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) result.error().context(std::move(outer));
  return result;
}

}  // namespace tessary
