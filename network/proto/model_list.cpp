// The built-in model list and its checks.
#include "network/proto/model_list.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/json.hpp"

namespace tovrin::proto {
namespace {

using json::Json;
using json::ObjectReader;

bool lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool positive(double v) { return std::isfinite(v) && v > 0; }

bool own_rates_sound(const Rates& r) {
  return positive(r.read_per_s) && positive(r.write_per_s) && (r.cached_ms == 0 || positive(r.cached_ms));
}

Result<Rates> read_rates(const Json& v) {
  auto r = TOVRIN_TRY(ObjectReader::open(v, "rates"));
  Rates out;
  out.read_per_s = TOVRIN_TRY(r.required<double>("read_per_s"));
  out.write_per_s = TOVRIN_TRY(r.required<double>("write_per_s"));
  out.cached_ms = TOVRIN_TRY(r.required<double>("cached_ms"));
  return out;
}

Result<Vision> read_vision(const Json& v) {
  auto r = TOVRIN_TRY(ObjectReader::open(v, "vision"));
  Vision out;
  out.file = TOVRIN_TRY(r.required<std::string>("file"));
  out.sha256 = TOVRIN_TRY(r.required<std::string>("sha256"));
  out.bytes = TOVRIN_TRY(r.required<std::uint64_t>("bytes"));
  return out;
}

Result<ListedFile> read_file(const Json& v) {
  auto r = TOVRIN_TRY(ObjectReader::open(v, "files"));
  ListedFile f;
  f.model = TOVRIN_TRY(r.required<std::string>("model"));
  f.file = TOVRIN_TRY(r.required<std::string>("file"));
  f.from = TOVRIN_TRY(r.required<std::string>("from"));
  f.sha256 = TOVRIN_TRY(r.required<std::string>("sha256"));
  f.bytes = TOVRIN_TRY(r.required<std::uint64_t>("bytes"));
  if (const Json* rates = r.find("rates"); rates && !rates->is_null()) f.rates = TOVRIN_TRY(read_rates(*rates));
  f.rates_of = TOVRIN_TRY(r.optional<std::string>("rates_of"));
  if (const Json* vision = r.find("vision"); vision && !vision->is_null()) f.vision = TOVRIN_TRY(read_vision(*vision));
  f.measured = TOVRIN_TRY(r.optional<std::string>("measured"));
  return f;
}

Result<ModelList> read_list(std::string_view text) {
  const Json v = TOVRIN_TRY(json::parse_strict(text));
  auto r = TOVRIN_TRY(ObjectReader::open(v));
  ModelList list;
  list.version = TOVRIN_TRY(r.required<std::uint64_t>("version"));
  list.reference = TOVRIN_TRY(r.required<std::string>("reference"));
  const Json* files = r.find("files");
  if (!files) return fail("missing field `files`");
  if (!files->is_array()) return std::unexpected(json::at_field(json::invalid_type(*files, "a sequence"), "files"));
  for (const auto& f : *files) list.files.push_back(TOVRIN_TRY(read_file(f)));
  return list;
}

Status check_list(const ModelList& list) {
  std::set<std::string_view> seen;
  for (const auto& f : list.files) {
    if (!lower_hex64(f.sha256)) return fail(f.file + ": its SHA-256 isn't 64 lower-case hex digits");
    if (!seen.insert(f.sha256).second) return fail(f.file + ": listed twice");
    if (f.vision && !lower_hex64(f.vision->sha256)) return fail(f.file + ": its vision file's SHA-256 isn't hex");
  }
  for (const auto& f : list.files) {
    const std::string both = f.file + ": it needs rates of its own or another file's, not both";
    if (f.rates ? (f.rates_of || !own_rates_sound(*f.rates)) : !f.rates_of) return fail(both);
    if (!f.rates_of) continue;
    const ListedFile* other = list.find(*f.rates_of);
    const bool sound = other && other->model == f.model && other->rates && positive(other->rates->read_per_s) &&
                       positive(other->rates->write_per_s) && std::isfinite(other->rates->cached_ms) &&
                       other->rates->cached_ms >= 0;
    if (!sound) return fail(f.file + ": it takes the rates of a file of another model, or of one with none");
  }
  return {};
}

}  // namespace

const ListedFile* ModelList::find(std::string_view sha256) const {
  for (const auto& f : files)
    if (f.sha256 == sha256) return &f;
  return nullptr;
}

const ModelList& compiled_model_list() {
  // A function-local static is initialised once; other threads wait for it.
  static const ModelList list = [] {
    auto parsed = model_list_parse(compiled_model_list_text());
    if (!parsed) {
      std::fputs("tovrin's list of model files is compiled in, and its tests read it\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return list;
}

Result<ModelList> model_list_parse(std::string_view text) {
  auto list = read_list(text);
  if (!list) return fail("not a list of model files: " + list.error().text());
  TOVRIN_TRY_STATUS(check_list(*list));
  return std::move(*list);
}

}  // namespace tovrin::proto
