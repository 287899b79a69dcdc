// JSON-RPC 2.0 messages and their two framings: one message per line (MCP's
// stdio) and Content-Length headers (language servers). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrin::jsonrpc {

using Json = json::Json;

/// The largest message read or written by default: a bigger one ends the connection.
inline constexpr std::size_t kDefaultMessageLimit = 8 * 1024 * 1024;

/// The codes of the standard's own errors.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

/// An error answer's body.
struct RpcError {
  std::int64_t code = 0;
  std::string message;  // empty when the peer gave none
  std::optional<Json> data;
};

/// One message. `id` is a number or a string for a request and its answer;
/// null for a notification (and for an error answer to an unreadable request).
struct Message {
  enum class Kind : std::uint8_t { request, notification, result, error };
  Kind kind = Kind::notification;
  Json id;                // null, an integer or a string
  std::string method;     // request and notification
  Json params;            // request and notification; null when absent
  Json result;            // result
  RpcError error;         // error
};

/// Reads one message through the strict JSON reader (a repeated key keeps the
/// later value, as JSON-RPC peers write). A batch (an array) is refused: no
/// peer this program speaks to sends one. Errors name what was wrong.
Result<Message> message_read(std::string_view text);

/// The compact texts of the four kinds. Invalid UTF-8 in strings is replaced.
std::string request_text(const Json& id, std::string_view method, const Json& params);
std::string notification_text(std::string_view method, const Json& params);
std::string result_text(const Json& id, const Json& result);
std::string error_text(const Json& id, std::int64_t code, std::string_view message);
/// The same with the error's data, when it has some.
std::string error_text(const Json& id, const RpcError& error);

/// Cuts a byte stream into newline-delimited messages ("\r\n" counts as a line
/// end; blank lines are skipped). A message longer than `limit` bytes is an
/// error, and so is one that hasn't ended by the time `limit` bytes came.
/// With `skip_long`, a server's reading: such a line is dropped up to its end
/// instead (never held whole) and given as an empty message in its place, so
/// the reader can answer it and go on.
class LineFrames {
 public:
  explicit LineFrames(std::size_t limit = kDefaultMessageLimit, bool skip_long = false)
      : limit_(limit), skip_long_(skip_long) {}
  /// Adds bytes; gives the messages they completed, in order.
  Result<std::vector<std::string>> feed(std::string_view bytes);
  /// What is left at the end of the stream as a last message, when not blank.
  std::optional<std::string> finish();

 private:
  std::size_t limit_;
  bool skip_long_ = false;
  bool skipping_ = false;  // inside a line already given as too long
  std::string pending_;
};

/// Cuts a byte stream framed with "Content-Length: N\r\n...\r\n\r\n" headers.
/// A missing or unreadable length, or one past `limit`, is an error.
class ContentLengthFrames {
 public:
  explicit ContentLengthFrames(std::size_t limit = kDefaultMessageLimit) : limit_(limit) {}
  Result<std::vector<std::string>> feed(std::string_view bytes);

 private:
  std::size_t limit_;
  std::string pending_;
  std::optional<std::size_t> body_length_;
};

/// `body` with its Content-Length header.
std::string content_length_frame(std::string_view body);

}  // namespace tovrin::jsonrpc
