// Job records: strict JSON readers, compact writers and comment-line recognition.
#include "network/rings-core/jobs.hpp"

#include <cmath>

#include <array>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tovrin::rings {
namespace {

using json::Json;

// Reads the fields of one record object: each known key once, unknown keys
// skipped whatever their value, given twice or holding a key twice included. A
// known key given twice is the parse's repeated-key mark, refused where it is read.
struct Fields {
  const Json& obj;

  Result<const Json*> need(std::string_view key) const {
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
    if (json::is_repeated_mark(*it)) return fail(fmt::format("duplicate field `{}`", key));
    return &*it;
  }
  Result<std::uint64_t> whole(std::string_view key) const {
    const Json* v = TOVRIN_TRY(need(key));
    if (!v->is_number_unsigned()) return fail(fmt::format("field `{}` is not a whole number", key));
    return v->get<std::uint64_t>();
  }
  Result<std::string> text(std::string_view key) const {
    const Json* v = TOVRIN_TRY(need(key));
    if (!v->is_string()) return fail(fmt::format("field `{}` is not a string", key));
    return v->get<std::string>();
  }
  Result<bool> flag(std::string_view key) const {
    const Json* v = TOVRIN_TRY(need(key));
    if (!v->is_boolean()) return fail(fmt::format("field `{}` is not true or false", key));
    return v->get<bool>();
  }
  Result<std::uint64_t> whole_or_zero(std::string_view key) const {
    if (!obj.contains(std::string(key))) return 0;
    return whole(key);
  }
  // The value read into `out` by `read` when the key came; an absent one leaves `out`
  // as it is. A record names a missing key only once every value that came has read
  // (`all_came`), so a value of the wrong kind is told first.
  template <class T>
  Status if_came(std::string_view key, T& out, Result<T> (Fields::*read)(std::string_view) const) const {
    if (!obj.contains(std::string(key))) return {};
    auto v = (this->*read)(key);
    if (!v) return std::unexpected(std::move(v).error());
    out = std::move(*v);
    return {};
  }
  // "missing field `key`" for the first of `keys` (the record's order) that did not come.
  Status all_came(std::initializer_list<std::string_view> keys) const {
    for (std::string_view key : keys)
      if (!obj.contains(std::string(key))) return fail(fmt::format("missing field `{}`", key));
    return {};
  }
};

// One JSON value with only space, tab, line feed and carriage return around it:
// the JSON reader passes over a byte order mark at the very start, which no
// record's text holds.
Result<Json> parse_record_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON: a byte order mark before the record");
  return json::parse_strict(text, json::RepeatedKey::mark);
}

Result<Json> parse_object(std::string_view text) {
  auto v = parse_record_text(text);
  if (!v) return std::unexpected(std::move(v).error());
  if (!v->is_object()) return fail("a job record is one JSON object");
  return std::move(*v);
}

void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += k;
  out += "\":";
}

void num(std::string& out, std::string_view k, std::uint64_t v, bool first = false) {
  key(out, k, first);
  out += std::to_string(v);
}

void str(std::string& out, std::string_view k, std::string_view v, bool first = false) {
  key(out, k, first);
  append_json_string(out, v);
}

constexpr std::array<std::string_view, 4> kPrefixes = {": tovrin-held ", ": tovrin-routed ", ": tovrin-counted ",
                                                       ": tovrin-settlement "};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

Result<Held> held_read(std::string_view text) {
  const Json obj = TOVRIN_TRY(parse_object(text));
  const Fields f{obj};
  Held h;
  TOVRIN_TRY_STATUS(f.if_came("max", h.max, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("hold_ledger_index", h.hold_ledger_index, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("model", h.model, &Fields::text));
  TOVRIN_TRY_STATUS(f.if_came("class", h.class_word, &Fields::text));
  TOVRIN_TRY_STATUS(f.if_came("read_price", h.read_price, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("write_price", h.write_price, &Fields::whole));
  TOVRIN_TRY_STATUS(f.all_came({"max", "hold_ledger_index", "model", "class", "read_price", "write_price"}));
  return h;
}

Result<Counted> counted_read(std::string_view text) {
  const Json obj = TOVRIN_TRY(parse_object(text));
  const Fields f{obj};
  Counted c;
  TOVRIN_TRY_STATUS(f.if_came("read", c.read, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("written", c.written, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("thinking", c.thinking, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("cost", c.cost, &Fields::whole));
  TOVRIN_TRY_STATUS(f.all_came({"read", "written", "thinking", "cost"}));
  return c;
}

Result<Routed> routed_read(std::string_view text) {
  auto v = parse_record_text(text);
  if (!v) return std::unexpected(std::move(v).error());
  Routed r;
  if (v->is_array()) {
    // The four values in the record's order.
    if (v->size() != 4) return fail(fmt::format("invalid length {}, expected struct Routed with 4 elements", v->size()));
    const Json& a = *v;
    if (!a[0].is_string() || !a[1].is_string()) return fail("a routed record's tier and species are strings");
    if (!a[2].is_number_unsigned() || a[2].get<std::uint64_t>() > UINT32_MAX)
      return fail("a routed record's attempt is a whole number up to 4294967295");
    if (!a[3].is_boolean()) return fail("a routed record's continued is true or false");
    return Routed{a[0].get<std::string>(), a[1].get<std::string>(), static_cast<std::uint32_t>(a[2].get<std::uint64_t>()),
                  a[3].get<bool>()};
  }
  if (!v->is_object()) return std::unexpected(json::invalid_type(*v, "struct Routed"));
  const Fields f{*v};
  TOVRIN_TRY_STATUS(f.if_came("tier", r.tier, &Fields::text));
  TOVRIN_TRY_STATUS(f.if_came("species", r.species, &Fields::text));
  std::uint64_t attempt = r.attempt;
  TOVRIN_TRY_STATUS(f.if_came("attempt", attempt, &Fields::whole));
  if (attempt > UINT32_MAX) return fail("field `attempt` is above 4294967295");
  r.attempt = static_cast<std::uint32_t>(attempt);
  TOVRIN_TRY_STATUS(f.if_came("continued", r.continued, &Fields::flag));
  TOVRIN_TRY_STATUS(f.all_came({"tier", "species", "attempt", "continued"}));
  return r;
}

Result<Settlement> settlement_read(std::string_view text) {
  const Json obj = TOVRIN_TRY(parse_object(text));
  const Fields f{obj};
  Settlement s;
  TOVRIN_TRY_STATUS(f.if_came("job", s.job, &Fields::text));
  TOVRIN_TRY_STATUS(f.if_came("hold_ledger_index", s.hold_ledger_index, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("settle_ledger_index", s.settle_ledger_index, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("prompt_tokens", s.prompt_tokens, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("completion_tokens", s.completion_tokens, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("charged", s.charged, &Fields::whole));
  TOVRIN_TRY_STATUS(f.if_came("termination", s.termination, &Fields::text));
  TOVRIN_TRY_STATUS(f.if_came("basis", s.basis, &Fields::text));
  if (auto it = obj.find("note"); it != obj.end() && !it->is_null()) {
    if (json::is_repeated_mark(*it)) return fail("duplicate field `note`");
    if (!it->is_string()) return fail("field `note` is not a string");
    s.note = it->get<std::string>();
  }
  s.fee = TOVRIN_TRY(f.whole_or_zero("fee"));
  s.thinking_tokens = TOVRIN_TRY(f.whole_or_zero("thinking_tokens"));
  TOVRIN_TRY_STATUS(f.all_came({"job", "hold_ledger_index", "settle_ledger_index", "prompt_tokens",
                                "completion_tokens", "charged", "termination", "basis"}));
  return s;
}

std::string held_write(const Held& v) {
  std::string out = "{";
  num(out, "max", v.max, true);
  num(out, "hold_ledger_index", v.hold_ledger_index);
  str(out, "model", v.model);
  str(out, "class", v.class_word);
  num(out, "read_price", v.read_price);
  num(out, "write_price", v.write_price);
  return out + "}";
}

std::string counted_write(const Counted& v) {
  std::string out = "{";
  num(out, "read", v.read, true);
  num(out, "written", v.written);
  num(out, "thinking", v.thinking);
  num(out, "cost", v.cost);
  return out + "}";
}

std::string routed_write(const Routed& v) {
  std::string out = "{";
  str(out, "tier", v.tier, true);
  str(out, "species", v.species);
  num(out, "attempt", v.attempt);
  key(out, "continued");
  out += v.continued ? "true" : "false";
  return out + "}";
}

std::string settlement_json_write(const Settlement& v) {
  std::string out = "{";
  str(out, "job", v.job, true);
  num(out, "hold_ledger_index", v.hold_ledger_index);
  num(out, "settle_ledger_index", v.settle_ledger_index);
  num(out, "prompt_tokens", v.prompt_tokens);
  num(out, "completion_tokens", v.completion_tokens);
  num(out, "charged", v.charged);
  str(out, "termination", v.termination);
  str(out, "basis", v.basis);
  if (v.note) str(out, "note", *v.note);
  num(out, "fee", v.fee);
  num(out, "thinking_tokens", v.thinking_tokens);
  return out + "}";
}

std::string job_record_line(const JobRecord& record) {
  std::string out(kPrefixes[record.index()]);
  if (const auto* h = std::get_if<Held>(&record)) out += held_write(*h);
  else if (const auto* r = std::get_if<Routed>(&record)) out += routed_write(*r);
  else if (const auto* c = std::get_if<Counted>(&record)) out += counted_write(*c);
  else out += settlement_json_write(std::get<Settlement>(record));
  out += "\n\n";
  return out;
}

std::uint64_t seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms) || ms <= 0) return 0;
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

std::string machine_comment_line(const Machine& machine) {
  std::string out = ": tovrin-machine {\"label\":";
  append_json_string(out, machine.label);
  if (machine.finish_ms) out += ",\"finish_ms\":" + std::to_string(*machine.finish_ms);
  if (machine.terms) {
    out += ",\"terms\":[";
    for (std::size_t i = 0; i < 5; ++i) out += (i ? "," : "") + std::to_string((*machine.terms)[i]);
    out += "]";
  }
  out += "}\n\n";
  return out;
}

namespace {

// A millisecond figure: none for null, else a whole number of 64 bits written
// without a fraction or an exponent (the reader types those as floats).
Result<std::optional<std::uint64_t>> machine_ms(const Json& v, std::string_view what) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  return fail(fmt::format("invalid value for `{}`: expected u64", what));
}

Result<std::optional<std::array<std::uint64_t, 5>>> machine_terms(const Json& v) {
  if (v.is_null()) return std::optional<std::array<std::uint64_t, 5>>();
  if (!v.is_array()) return fail("invalid type for `terms`: expected an array of length 5");
  if (v.size() != 5) return fail(fmt::format("invalid length {} for `terms`, expected an array of length 5", v.size()));
  std::array<std::uint64_t, 5> terms{};
  for (std::size_t i = 0; i < 5; ++i) {
    if (!v[i].is_number_unsigned()) return fail("invalid value in `terms`: expected u64");
    terms[i] = v[i].get<std::uint64_t>();
  }
  return std::optional<std::array<std::uint64_t, 5>>(terms);
}

}  // namespace

Result<Machine> machine_from_json(std::string_view text) {
  auto v = json::parse_strict(text);  // one value, white space around it, no key twice
  if (!v) return std::unexpected(std::move(v).error());
  Machine m;
  const Json* label = nullptr;
  const Json* finish = nullptr;
  const Json* terms = nullptr;
  if (v->is_object()) {
    const auto at = [&](const char* k) -> const Json* {
      auto it = v->find(k);
      return it == v->end() ? nullptr : &*it;
    };
    label = at("label");
    if (!label) return fail("missing field `label`");
    finish = at("finish_ms");
    terms = at("terms");
  } else if (v->is_array()) {
    if (v->empty()) return fail("invalid length 0, expected struct Machine with 3 elements");
    if (v->size() > 3) return fail(fmt::format("invalid length {}, expected struct Machine with 3 elements", v->size()));
    label = &(*v)[0];
    if (v->size() > 1) finish = &(*v)[1];
    if (v->size() > 2) terms = &(*v)[2];
  } else {
    return fail("invalid type: expected struct Machine");
  }
  if (!label->is_string()) return fail("invalid type for `label`: expected a string");
  m.label = label->get<std::string>();
  if (finish) m.finish_ms = TOVRIN_TRY(machine_ms(*finish, "finish_ms"));
  if (terms) m.terms = TOVRIN_TRY(machine_terms(*terms));
  return m;
}

std::optional<JobRecord> job_record_from_line(std::string_view line) {
  line = trim_white_space_end(line);
  for (std::size_t kind = 0; kind < kPrefixes.size(); ++kind) {
    if (!line.starts_with(kPrefixes[kind])) continue;
    const std::string_view rest = line.substr(kPrefixes[kind].size());
    switch (kind) {
      case 0: if (auto v = held_read(rest)) return JobRecord(std::move(*v)); break;
      case 1: if (auto v = routed_read(rest)) return JobRecord(std::move(*v)); break;
      case 2: if (auto v = counted_read(rest)) return JobRecord(std::move(*v)); break;
      default: if (auto v = settlement_read(rest)) return JobRecord(std::move(*v)); break;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string_view species_label(std::string_view species) {
  if (species == "birch") return "Mac";
  if (species == "pine") return "NVIDIA computer";
  return "computer";
}

}  // namespace tovrin::rings
