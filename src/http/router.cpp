// Routing, request bodies and the JSON and query helpers shared by both protocols.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "http/http.h"
#include "log/log.h"
#include "platform/platform.h"

namespace tessary::http {

namespace {

// Compares byte by byte with only ASCII A–Z folded to lower case, so names of different lengths
// never match and non-ASCII bytes must be identical.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Drops one leading slash and keeps empty segments, so "/a//b/" gives "a", "", "b", "" and ""
// gives a single empty segment; a trailing slash therefore adds a segment and "/x/" does not fit
// the pattern "/x".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Requires at least one character between the braces, so a segment of exactly "{}" is compared
// literally.
bool is_param(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; nothing when an escape is broken.
std::optional<std::string> decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two characters after the percent sign; "a%4" fails here (i = 1, i + 2 = 3
      // is not below the size 3).
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For example "%2F" gives 2 * 16 + 15 = 47, a slash; because paths are split before
      // decoding, a decoded slash stays inside its segment.
      out.push_back(char(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_json_content_type(std::string_view value) {
  // Parameters after the first semicolon, such as a charset, are ignored, and blanks around the
  // type are trimmed before comparing.
  auto end = value.find(';');
  auto type = value.substr(0, end);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  // The size must exceed 17, the length of "application/" plus "+json", so a suffix type needs a
  // non-empty subtype.
  if (iequals(type, "application/json")) return true;
  // application/<something>+json
  if (type.size() > 17 && iequals(type.substr(0, 12), "application/") &&
      iequals(type.substr(type.size() - 5), "+json"))
    return true;
  return false;
}

}  // namespace

std::optional<std::string_view> find_field(const Fields& fields, std::string_view name) {
  // Header names compare without case and the first matching field wins when a name repeats.
  for (const auto& field : fields)
    if (iequals(field.name, name)) return std::string_view(field.value);
  return std::nullopt;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  // Unlike header names, parameter names compare exactly, and the first pair with the name is
  // returned.
  for (const auto& [key, value] : params)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

asio::awaitable<Result<Bytes>> Body::read_some() {
  // With no stream, an empty chunk is returned, which read_all takes as the end of the body.
  if (!stream_) co_return Bytes{};
  auto chunk = co_await stream_->read_some();
  if (!chunk) co_return chunk;
  received_ += chunk->size();
  // The limit counts all bytes received so far and is checked after the chunk arrives, so the
  // chunk that crosses it is refused; too_large_ lets callers tell this failure from a transport
  // error.
  if (limit_ && received_ > *limit_) {
    too_large_ = true;
    co_return fail("corpo grande demais");
  }
  co_return chunk;
}

bool JsonBudget::take(std::size_t n) {
  auto used = used_.load();
  // On failure compare_exchange_weak reloads used, so the limit is checked again against the
  // current total on every retry, and a reservation never pushes the total past the limit.
  do {
    if (used + n > limit_.load()) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

JsonBudget& json_budget_in_all() {
  // A function-local static, built once on first use and shared by every connection in the
  // program.
  static JsonBudget budget(Limits{}.json_in_all);
  return budget;
}

namespace {

// What one body holds in the connection's budget and the program's, given back when it ends.
class Held {
 public:
  // A null connection budget is allowed; the share is then held only in the program-wide budget.
  explicit Held(JsonBudget* connection) : connection_(connection) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    // Everything this body reserved goes back to both budgets when it is destroyed.
    if (connection_) connection_->give(bytes_);
    json_budget_in_all().give(bytes_);
  }

  // Grows the share to n bytes; false when either budget cannot spare them.
  bool grow_to(std::size_t n) {
    if (n <= bytes_) return true;
    auto more = n - bytes_;
    // The connection budget is taken first; if the program budget then refuses, the connection's
    // part is given back so nothing stays reserved.
    if (connection_ && !connection_->take(more)) return false;
    if (!json_budget_in_all().take(more)) {
      if (connection_) connection_->give(more);
      return false;
    }
    bytes_ = n;
    return true;
  }

 private:
  JsonBudget* connection_;
  std::size_t bytes_ = 0;
};

}  // namespace

// Reads the whole body into memory, failing with too_large_ set past max bytes or with
// over_budget_ set when the shared budgets cannot cover it.
asio::awaitable<Result<std::string>> Body::read_all(std::size_t max) {
  std::string text;
  // An announced length above max fails before any byte is read.
  if (length_ && *length_ > max) {
    too_large_ = true;
    co_return fail("corpo grande demais");
  }
  // Room is taken from the budgets before it is allocated: the announced length at once,
  // otherwise doubling as the body grows.
  Held held(budget_);
  auto make_room = [&](std::size_t wanted) {
    if (wanted <= text.capacity()) return true;
    // Growth at least doubles the capacity but never exceeds max; with capacity 1000, wanted 1200
    // and max 1000000 the room is min(max(1200, 2000), 1000000) = 2000.
    auto room = std::min(std::max(wanted, 2 * text.capacity()), max);
    if (!held.grow_to(room)) return false;
    text.reserve(room);
    return true;
  };
  auto refuse = [this]() -> Result<std::string> {
    over_budget_ = true;
    return fail("servidor ocupado");
  };
  // With a known length the whole body is reserved at once; chunks beyond it still grow through
  // make_room.
  if (length_ && !make_room(*length_)) co_return refuse();
  for (;;) {
    auto chunk = co_await read_some();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return text;
    // The size check comes before the budget check, so an oversized body is reported as too large
    // rather than as a busy server.
    if (text.size() + chunk->size() > max) {
      too_large_ = true;
      co_return fail("corpo grande demais");
    }
    // Budget is reserved before append can allocate, which is why capacity is grown here and not
    // by the string itself.
    if (!make_room(text.size() + chunk->size())) co_return refuse();
    text.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
}

Response text_response(int status, std::string text) {
  Response response{.status = status, .headers = {}, .body = std::move(text)};
  response.header("content-type", "text/plain; charset=utf-8");
  return response;
}

Response json_response(const nlohmann::json& value, int status) {
  Response response{.status = status, .headers = {}, .body = value.dump()};
  response.header("content-type", "application/json");
  return response;
}

Response empty_response(int status) {
  return Response{.status = status, .headers = {}, .body = {}};
}

Response json_shape_error(std::string_view detail) {
  return text_response(422, "JSON com formato errado: " + std::string(detail));
}

asio::awaitable<std::expected<nlohmann::json, Response>> read_json(Request& request,
                                                                   std::size_t limit) {
  auto type = request.header("content-type");
  // The content type is checked before the body is read, so a wrong type costs no reading.
  if (!type || !is_json_content_type(*type))
    co_return std::unexpected(
        text_response(415, "esperava um corpo JSON (Content-Type: application/json)"));
  auto text = co_await request.body.read_all(limit);
  // Failures map in this order: over the limit gives 413, out of budget 503, and any other read
  // error 400 with its own text.
  if (!text) {
    if (request.body.too_large())
      co_return std::unexpected(text_response(413, "corpo grande demais"));
    if (request.body.over_budget())
      co_return std::unexpected(text_response(503, "servidor ocupado; tente de novo"));
    co_return std::unexpected(text_response(400, text.error().text()));
  }
  // With exceptions disabled the parser returns a discarded value for bad input instead of
  // throwing.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) co_return std::unexpected(text_response(400, "JSON ilegível"));
  co_return json;
}

std::string percent_decode(std::string_view text) {
  auto decoded = decode(text, false);
  // A broken escape leaves the whole text undecoded; plus signs stay as they are here.
  return decoded ? *decoded : std::string(text);
}

Result<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Empty pieces are skipped, a piece without "=" gets an empty value, duplicates are kept in
  // order, and plus means space; "a=1&&b" gives ("a", "1") and ("b", "").
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto key = decode(piece.substr(0, eq), true);
    auto value =
        decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
    // One broken escape in any key or value fails the whole query.
    if (!key || !value) return fail("consulta inválida");
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

Router& Router::route(std::string method, std::string_view pattern, Handler handler) {
  Route route{.method = std::move(method), .segments = {}, .handler = std::move(handler)};
  // Patterns are split the same way as request paths so their segment counts line up in match.
  for (auto segment : split_path(pattern)) route.segments.emplace_back(segment);
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::body_limit(std::optional<std::uint64_t> limit) {
  body_limit_ = limit;
  return *this;
}

namespace {

// Path parameters when the path fits the pattern.
std::optional<std::vector<std::pair<std::string, std::string>>> match(
    const std::vector<std::string>& pattern, const std::vector<std::string_view>& path) {
  // Literal segments are compared raw, while parameter values are percent-decoded and named by the
  // text between the braces.
  if (pattern.size() != path.size()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto& want = pattern[i];
    if (is_param(want)) {
      // An empty segment, as from "//" or a trailing slash, never fills a parameter.
      if (path[i].empty()) return std::nullopt;
      params.emplace_back(want.substr(1, want.size() - 2), percent_decode(path[i]));
    } else if (want != path[i]) {
      return std::nullopt;
    }
  }
  return params;
}

asio::awaitable<Response> call(const Handler& handler, Request& request) {
  try {
    co_return co_await handler(request);
  } catch (const std::exception& e) {
    log(std::string("PANE: ") + e.what());
  }
  co_return text_response(500, "erro interno");
}

}  // namespace

asio::awaitable<Response> Router::handle(Request& request) const {
  // The limit is set before anything can read the body, so handlers that read it are bound by it
  // too.
  request.body.set_limit(body_limit_);
  auto path = split_path(request.path);
  const Route* chosen = nullptr;
  const Route* get_route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  std::string allow;
  for (const auto& route : routes_) {
    auto found = match(route.segments, path);
    if (!found) continue;
    // Routes are tried in the order they were added and the first with the same method wins; a
    // HEAD request falls back to the first matching GET route, whose parameters are used only when
    // no HEAD route matched.
    if (route.method == request.method && !chosen) {
      chosen = &route;
      params = std::move(*found);
    } else if (request.method == "HEAD" && route.method == "GET" && !get_route) {
      get_route = &route;
      if (!chosen) params = std::move(*found);
    }
    // Every route whose path fits adds its method to the Allow list, with HEAD added next to GET.
    auto add = [&allow](std::string_view method) {
      if (allow.find(method) != std::string::npos) return;
      if (!allow.empty()) allow += ", ";
      allow += method;
    };
    add(route.method);
    if (route.method == "GET") add("HEAD");
  }
  if (!chosen) chosen = get_route;
  // 405 is answered only when the path fits some route but not the method, and it comes before the
  // body limit check.
  if (!chosen && !allow.empty()) {
    auto response = empty_response(405);
    response.header("allow", allow);
    co_return response;
  }
  // An announced length over the limit is refused before any handler runs; bodies without a length
  // are stopped later by read_some.
  if (body_limit_ && request.body.length() && *request.body.length() > *body_limit_)
    co_return text_response(413, "corpo grande demais");
  if (!chosen) {
    if (!fallback_) co_return empty_response(404);
    co_return co_await call(fallback_, request);
  }
  // Parameters are stored only for the route actually called, never for the fallback.
  request.params = std::move(params);
  co_return co_await call(chosen->handler, request);
}

namespace {

class FileSource final : public BodySource {
 public:
  FileSource(platform::InputFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  std::optional<std::uint64_t> size() const override { return size_; }

  asio::awaitable<Result<Bytes>> next() override {
    // The 64 KiB buffer is allocated on the first call without being zeroed, and later calls reuse
    // it.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::byte[]>(chunk_size);
    auto n = file_.read(std::span(buffer_.get(), chunk_size));
    if (!n) co_return fail("lendo o arquivo");
    co_return Bytes(buffer_.get(), *n);
  }

 private:
  static constexpr std::size_t chunk_size = 64 * 1024;
  platform::InputFile file_;
  std::uint64_t size_;
  std::unique_ptr<std::byte[]> buffer_;
};

}  // namespace

Result<std::unique_ptr<BodySource>> file_source(const std::filesystem::path& path) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  // Sizes are 64-bit throughout: a video passes 4 GiB.
  auto size = file->size();
  // A failed size query is reported with the file's path in UTF-8 added to the error.
  if (!size) return std::unexpected(size.error().context("lendo " + platform::utf8_of(path)));
  return std::make_unique<FileSource>(std::move(*file), *size);
}

}  // namespace tessary::http
