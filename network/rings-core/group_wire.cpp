// Group wire messages: compact writers and tolerant-but-strict readers.
#include "network/rings-core/group_wire.hpp"

#include <charconv>
#include <fmt/format.h>

#include "base/json.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::rings {
namespace {

using json::Json;

// Writes {"k1":"v1",...} for a message made of texts only.
void texts(std::string& out, std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, k);
    out += ':';
    append_json_string(out, *v);
  }
  out += '}';
}

// A listed key's value: there, and given once. Keys a message doesn't list are
// never looked at, so one of them given twice (or anything inside one) is passed over.
Result<const Json*> listed_field(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (json::is_repeated_mark(*it)) return fail(fmt::format("duplicate field `{}`", key));
  return &*it;
}

Result<std::string> text_field(const Json& obj, std::string_view key) {
  const Json* v = TOVRIN_TRY(listed_field(obj, key));
  if (!v->is_string()) return fail(fmt::format("field `{}` is not a string", key));
  return v->get<std::string>();
}

Result<std::uint64_t> whole_field(const Json& obj, std::string_view key) {
  const Json* v = TOVRIN_TRY(listed_field(obj, key));
  if (!v->is_number_unsigned()) return fail(fmt::format("field `{}` is not an unsigned integer", key));
  return v->get<std::uint64_t>();
}

// Reads each listed key that came, in the message's order, with `read`, and only
// then names the first listed key that didn't: a value of the wrong type is told
// ahead of a missing key.
template <class T>
Status listed_fields(const Json& obj, std::initializer_list<std::pair<std::string_view, T*>> fields,
                     Result<T> (*read)(const Json&, std::string_view)) {
  for (const auto& [key, out] : fields)
    if (obj.contains(std::string(key))) *out = TOVRIN_TRY(read(obj, key));
  for (const auto& [key, out] : fields)
    if (!obj.contains(std::string(key))) return fail(fmt::format("missing field `{}`", key));
  return {};
}

Status need_object(const Json& v) {
  if (!v.is_object()) return fail("a group message is one JSON object");
  return {};
}

Result<std::uint32_t> day_key(const std::string& k) {
  std::uint32_t day = 0;
  const auto r = std::from_chars(k.data(), k.data() + k.size(), day);
  if (k.empty() || r.ec != std::errc() || r.ptr != k.data() + k.size() || (k.size() > 1 && k[0] == '0'))
    return fail(fmt::format("`{}` is not a day number", k));
  return day;
}

template <class T>
Result<T> from_value(const Json& v);

template <>
Result<PairStart> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  return PairStart{TOVRIN_TRY(text_field(v, "share"))};
}
template <>
Result<PairReply> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  PairReply m;
  TOVRIN_TRY_STATUS(listed_fields<std::string>(v, {{"session", &m.session}, {"share", &m.share}, {"confirm", &m.confirm}},
                                                text_field));
  return m;
}
template <>
Result<PairFinish> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  PairFinish m;
  TOVRIN_TRY_STATUS(listed_fields<std::string>(
      v, {{"session", &m.session}, {"label", &m.label}, {"addr", &m.addr}, {"confirm", &m.confirm}}, text_field));
  return m;
}
template <>
Result<PairDone> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  PairDone m;
  TOVRIN_TRY_STATUS(listed_fields<std::string>(v, {{"roster", &m.roster}, {"confirm", &m.confirm}}, text_field));
  return m;
}
template <>
Result<RosterReply> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  return RosterReply{TOVRIN_TRY(text_field(v, "roster"))};
}
template <>
Result<JoinRequest> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  JoinRequest m;
  TOVRIN_TRY_STATUS(
      listed_fields<std::string>(v, {{"secret", &m.secret}, {"label", &m.label}, {"addr", &m.addr}}, text_field));
  return m;
}
template <>
Result<LinkStart> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  LinkStart m;
  TOVRIN_TRY_STATUS(listed_fields<std::string>(v, {{"id", &m.id}, {"share", &m.share}}, text_field));
  return m;
}
template <>
Result<LinkReply> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  LinkReply m;
  TOVRIN_TRY_STATUS(listed_fields<std::string>(
      v, {{"session", &m.session}, {"share", &m.share}, {"confirm", &m.confirm}, {"group", &m.group}}, text_field));
  return m;
}
template <>
Result<Lists> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  const Json* it = TOVRIN_TRY(listed_field(v, "lists"));
  if (!it->is_array()) return fail("field `lists` is not a list");
  Lists m;
  for (const auto& e : *it) {
    if (!e.is_string()) return fail("field `lists` holds a value that is not a string");
    m.lists.push_back(e.get<std::string>());
  }
  return m;
}
template <>
Result<DayCounts> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  DayCounts m;
  TOVRIN_TRY_STATUS(listed_fields<std::uint64_t>(v, {{"for_them", &m.for_them}, {"for_you", &m.for_you}}, whole_field));
  return m;
}
template <>
Result<GiveAndTake> from_value(const Json& v) {
  TOVRIN_TRY_STATUS(need_object(v));
  const Json* it = TOVRIN_TRY(listed_field(v, "computers"));
  if (!it->is_object()) return fail("field `computers` is not an object");
  GiveAndTake m;
  // Every key below "computers" is read: a computer, friend or day given twice
  // is refused.
  for (const auto& [name, friends] : it->items()) {
    if (json::is_repeated_mark(friends)) return fail(fmt::format("computer `{}` is given twice", name));
    if (!friends.is_object()) return fail(fmt::format("computer `{}` is not an object of friends", name));
    auto& out = m.computers[name];
    for (const auto& [label, days] : friends.items()) {
      if (json::is_repeated_mark(days)) return fail(fmt::format("friend `{}` is given twice", label));
      if (!days.is_object()) return fail(fmt::format("friend `{}` is not an object of days", label));
      auto& friend_days = out[label];
      for (const auto& [day, counts] : days.items()) {
        const std::uint32_t d = TOVRIN_TRY(day_key(day));
        if (json::is_repeated_mark(counts)) return fail(fmt::format("day `{}` is given twice", day));
        friend_days[d] = TOVRIN_TRY(from_value<DayCounts>(counts));
      }
    }
  }
  return m;
}

}  // namespace

void write_pair_start(std::string& out, const PairStart& m) { texts(out, {{"share", &m.share}}); }
void write(std::string& out, const PairReply& m) {
  texts(out, {{"session", &m.session}, {"share", &m.share}, {"confirm", &m.confirm}});
}
void write(std::string& out, const PairFinish& m) {
  texts(out, {{"session", &m.session}, {"label", &m.label}, {"addr", &m.addr}, {"confirm", &m.confirm}});
}
void write(std::string& out, const PairDone& m) { texts(out, {{"roster", &m.roster}, {"confirm", &m.confirm}}); }
void write(std::string& out, const RosterReply& m) { texts(out, {{"roster", &m.roster}}); }
void write_join_request(std::string& out, const JoinRequest& m) {
  texts(out, {{"secret", &m.secret}, {"label", &m.label}, {"addr", &m.addr}});
}
void write(std::string& out, const LinkStart& m) { texts(out, {{"id", &m.id}, {"share", &m.share}}); }
void write(std::string& out, const LinkReply& m) {
  texts(out, {{"session", &m.session}, {"share", &m.share}, {"confirm", &m.confirm}, {"group", &m.group}});
}
void write(std::string& out, const Lists& m) {
  out += "{\"lists\":[";
  for (std::size_t i = 0; i < m.lists.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, m.lists[i]);
  }
  out += "]}";
}
void write(std::string& out, const DayCounts& m) {
  out += fmt::format("{{\"for_them\":{},\"for_you\":{}}}", m.for_them, m.for_you);
}
void write(std::string& out, const GiveAndTake& m) {
  out += "{\"computers\":{";
  bool first = true;
  for (const auto& [name, friends] : m.computers) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ":{";
    bool first_friend = true;
    for (const auto& [label, days] : friends) {
      if (!first_friend) out += ',';
      first_friend = false;
      append_json_string(out, label);
      out += ":{";
      bool first_day = true;
      for (const auto& [day, counts] : days) {
        if (!first_day) out += ',';
        first_day = false;
        out += fmt::format("\"{}\":", day);
        write(out, counts);
      }
      out += '}';
    }
    out += '}';
  }
  out += "}}";
}

template <class T>
Result<T> group_message_from(const json::Json& value) {
  return from_value<T>(value);
}

template <class T>
Result<T> group_message_read(std::string_view text) {
  auto v = json::parse_strict(text, json::RepeatedKey::mark);
  if (!v) return std::unexpected(std::move(v).error());
  return from_value<T>(*v);
}

#define TOVRIN_GROUP_MESSAGE(T)                                  \
  template Result<T> group_message_read<T>(std::string_view);    \
  template Result<T> group_message_from<T>(const json::Json&);
TOVRIN_GROUP_MESSAGE(PairStart)
TOVRIN_GROUP_MESSAGE(PairReply)
TOVRIN_GROUP_MESSAGE(PairFinish)
TOVRIN_GROUP_MESSAGE(PairDone)
TOVRIN_GROUP_MESSAGE(RosterReply)
TOVRIN_GROUP_MESSAGE(JoinRequest)
TOVRIN_GROUP_MESSAGE(LinkStart)
TOVRIN_GROUP_MESSAGE(LinkReply)
TOVRIN_GROUP_MESSAGE(Lists)
TOVRIN_GROUP_MESSAGE(DayCounts)
TOVRIN_GROUP_MESSAGE(GiveAndTake)
#undef TOVRIN_GROUP_MESSAGE

}  // namespace tovrin::rings
