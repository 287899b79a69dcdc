// Small records whose meaning lives elsewhere: the Routed record's JSON forms,
// the watch page's run-file card, and the spoken-code record's Borsh bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "network/rings-core/jobs.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::rings {

struct CardLine {
  char kind = ' ';
  std::optional<std::uint64_t> number;
  std::string text;
};

struct Lookalike {
  std::string registry;  // "npm", "pypi" or "crates"
  std::string name;
  std::string popular;
  std::string how;       // "letters", "scope_dropped", "scope_changed", "prefix_added", "prefix_dropped"
};

struct DependencyChange {
  std::string name;
  std::optional<std::string> was;
  std::optional<std::string> now;
  std::optional<Lookalike> lookalike;
};

struct RunFileCard {
  std::string path;
  std::string how;
  std::string runs;
  std::vector<std::string> keys;
  std::vector<DependencyChange> deps;
  std::optional<std::string> never;
  std::vector<CardLine> lines;
  bool unseen = false;
};

/// The records as JSON values with their keys in byte order. Never fail.
nlohmann::json card_line_json(const CardLine& line);
nlohmann::json dependency_change_json(const DependencyChange& change);
nlohmann::json run_file_card_json(const RunFileCard& card);

/// The private-group record read by canonical_decode_spoken.
struct SpokenRecord {
  Id16 first_id{};
  std::string text;
  Key32 first_key{};
  Key32 second_key{};
  Bytes bytes;
  Id16 second_id{};
  std::uint64_t number = 0;
};

void spoken_record_write(const SpokenRecord& record, Bytes& out);
void write(BorshWriter& w, const SpokenRecord& v);
bool read(BorshReader& r, SpokenRecord& v);
std::expected<SpokenRecord, DecodeRefusal> canonical_decode_spoken(ByteView bytes);

}  // namespace tovrin::rings
