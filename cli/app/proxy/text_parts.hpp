// The readers of the text-only lists of a request: the system blocks of a
// Messages request, and the content parts of a Responses request's system,
// developer and assistant messages. Each gives the texts as views into the
// request itself, in order, and stops at the first element it refuses,
// leaving that element's words in `refusal`; the caller then fails the whole
// reading with them and drops the texts gathered before.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::app::proxy {

/// Whether a content part of this "type" is a text: "text", "input_text" or
/// "output_text", exactly.
bool is_text_part_type(std::string_view type);

/// Each block's "text" ("" when it isn't a text); a block whose "type" isn't
/// exactly "text" is refused.
std::vector<std::string_view> system_block_text(const nlohmann::json& blocks, std::optional<std::string>& refusal);

/// Each part's "text" for the types "text", "input_text" and "output_text";
/// any other type is refused, naming `role` as the request writes it.
std::vector<std::string_view> instruction_part_text(const nlohmann::json& parts, std::string_view role,
                                                    std::optional<std::string>& refusal);

/// As `instruction_part_text`, and a "refusal" part gives its "refusal".
std::vector<std::string_view> assistant_part_text(const nlohmann::json& parts, std::optional<std::string>& refusal);

/// The texts joined with `between`.
std::string join_texts(const std::vector<std::string_view>& texts, std::string_view between);

}  // namespace tovrin::app::proxy
