// Reading and writing JSON-RPC 2.0 messages, and cutting byte streams into them.
#include "base/jsonrpc/message.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::jsonrpc {
namespace {

bool id_usable(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

Result<RpcError> error_body(const Json& e) {
  if (!e.is_object()) return fail("its error isn't an object");
  RpcError out;
  const Json* code = json::member_at(e, "code");
  if (!code || !(code->is_number_integer() || code->is_number_unsigned())) return fail("its error has no whole code");
  out.code = code->is_number_unsigned() ? std::int64_t(std::min<std::uint64_t>(code->get<std::uint64_t>(), INT64_MAX))
                                        : code->get<std::int64_t>();
  // An error without its words is still the request's answer: its waiter must hear of it.
  if (const std::string* message = json::string_at(e, "message")) out.message = *message;
  if (const Json* data = json::member_at(e, "data")) out.data = *data;
  return out;
}

}  // namespace

Result<Message> message_read(std::string_view text) {
  Result<Json> parsed = json::parse_strict(text, json::RepeatedKey::keep_last);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const Json& v = *parsed;
  if (v.is_array()) return fail("a batch of messages, which isn't read here");
  if (!v.is_object()) return fail("a message that isn't an object");
  const std::string* version = json::string_at(v, "jsonrpc");
  if (!version || *version != "2.0") return fail("a message that isn't JSON-RPC 2.0");
  Message m;
  const Json* id = json::member_at(v, "id");
  if (id && !id->is_null() && !id_usable(*id)) return fail("a message whose id is neither a number nor a text");
  if (id) m.id = *id;
  if (const Json* method = json::member_at(v, "method")) {
    if (!method->is_string()) return fail("a message whose method isn't a text");
    m.method = method->get<std::string>();
    if (const Json* params = json::member_at(v, "params")) {
      if (!params->is_object() && !params->is_array()) return fail("a message whose params are neither an object nor a list");
      m.params = *params;
    }
    m.kind = (id && !id->is_null()) ? Message::Kind::request : Message::Kind::notification;
    return m;
  }
  if (const Json* result = json::member_at(v, "result")) {
    if (!id || id->is_null()) return fail("an answer without an id");
    m.kind = Message::Kind::result;
    m.result = *result;
    return m;
  }
  if (const Json* e = json::member_at(v, "error")) {
    m.kind = Message::Kind::error;
    m.error = TOVRIN_TRY(error_body(*e));
    return m;
  }
  return fail("a message that is neither a request, a notification nor an answer");
}

std::string request_text(const Json& id, std::string_view method, const Json& params) {
  json::OrderedJson out{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}};
  if (!params.is_null()) out["params"] = params;
  return json::dump_compact(out);
}

std::string notification_text(std::string_view method, const Json& params) {
  json::OrderedJson out{{"jsonrpc", "2.0"}, {"method", std::string(method)}};
  if (!params.is_null()) out["params"] = params;
  return json::dump_compact(out);
}

std::string result_text(const Json& id, const Json& result) {
  return json::dump_compact(json::OrderedJson{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string error_text(const Json& id, std::int64_t code, std::string_view message) {
  return json::dump_compact(json::OrderedJson{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", json::OrderedJson{{"code", code}, {"message", std::string(message)}}}});
}

std::string error_text(const Json& id, const RpcError& error) {
  json::OrderedJson body{{"code", error.code}, {"message", error.message}};
  if (error.data) body["data"] = *error.data;
  return json::dump_compact(json::OrderedJson{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}});
}

Result<std::vector<std::string>> LineFrames::feed(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t nl = bytes.find('\n', start);
    const std::string_view piece = bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (skipping_) {
      if (nl == std::string_view::npos) break;
      skipping_ = false;
      start = nl + 1;
      continue;
    }
    if (pending_.size() + piece.size() > limit_) {
      pending_.clear();
      if (!skip_long_) return fail(fmt::format("a message longer than {} bytes", limit_));
      out.emplace_back();
      skipping_ = nl == std::string_view::npos;
      if (skipping_) break;
      start = nl + 1;
      continue;
    }
    pending_.append(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (!trim_white_space(pending_).empty()) out.push_back(std::move(pending_));
    pending_.clear();
  }
  return out;
}

std::optional<std::string> LineFrames::finish() {
  std::string rest = std::move(pending_);
  pending_.clear();
  skipping_ = false;
  if (trim_white_space(rest).empty()) return std::nullopt;
  return rest;
}

Result<std::vector<std::string>> ContentLengthFrames::feed(std::string_view bytes) {
  std::vector<std::string> out;
  pending_.append(bytes);
  for (;;) {
    if (!body_length_) {
      const std::size_t end = pending_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (pending_.size() > 4096) return fail("message headers longer than 4096 bytes");
        break;
      }
      std::optional<std::size_t> length;
      for (std::string_view line : text_lines_without_cr(std::string_view(pending_).substr(0, end))) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail("a message header without a colon");
        if (ascii_lower(trim_white_space(line.substr(0, colon))) != "content-length") continue;
        std::optional<std::uint64_t> n = plus_decimal_u64(trim_white_space(line.substr(colon + 1)));
        if (!n) return fail("a Content-Length that isn't a number");
        length = std::size_t(*n);
      }
      if (!length) return fail("a message without a Content-Length");
      if (*length > limit_) return fail(fmt::format("a message longer than {} bytes", limit_));
      body_length_ = *length;
      pending_.erase(0, end + 4);
    }
    if (pending_.size() < *body_length_) break;
    out.push_back(pending_.substr(0, *body_length_));
    pending_.erase(0, *body_length_);
    body_length_.reset();
  }
  return out;
}

std::string content_length_frame(std::string_view body) {
  return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
}

}  // namespace tovrin::jsonrpc
