// The process-wide sealing key and the reader's side of stored lines: a line
// beginning with "~" is sealed (XChaCha20-Poly1305), any other line is plain.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/app/secrets/seal.hpp"

namespace tovrin::app {

using SealingKey = SealKey;

/// Sets the process-wide sealing key once; later calls keep the first key.
/// Synchronised: any thread, racing callers all see the one winner.
void sealing_key_init(const SealingKey& key);
/// Whether the key has been set. Lock-free; any thread.
bool sealing_key_ready();

/// The text of a stored line: a plain line (also the empty one) as it is; a
/// sealed one opened with the process-wide key, or nothing when no key is set
/// or the line does not open. Any thread.
std::optional<std::string> open_line_if_sealed(std::string_view line);

/// Hands `line` each line of a record file in file order: the whole file, of
/// any size (read in pieces), split at line feeds, a carriage return before one
/// dropped; a last line without a line feed as it is. Only a regular file is
/// read, no link followed; a failure, a missing file too, is the error (lines
/// handed on before it stand). Blocking.
Status record_file_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& line);
/// The JSON values of a record file, in file order: each line of
/// `record_file_each_line` opened by `open_line_if_sealed`; a sealed line without
/// the key or that doesn't open, an empty line and a line that isn't JSON are
/// skipped. Blocking.
Result<std::vector<json::Json>> read_record_lines(const std::filesystem::path& path);

/// The process-wide key once set, else nothing. Lock-free; any thread.
const SealingKey* process_sealing_key();

/// Reads a key file that must hold exactly 32 bytes; another size gives
/// "{file name} is not 32 bytes". Blocking.
Result<SealingKey> read_sealing_key_file(const std::filesystem::path& path);
/// The key of `bytes` (exactly 32), built in the result so no other copy of it
/// is left; `bytes` is wiped.
Result<SealingKey> sealing_key_take(std::string& bytes);

}  // namespace tovrin::app
