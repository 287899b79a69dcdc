// Spoken codes: reading what was typed, the word list, and both sides of the
// exchange through tovrin's meeting point.
#include "cli/app/groups/spoken.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/settings/origins.hpp"
#include "cli/app/settings/site.hpp"
#include "cli/app/terminal/net_words.hpp"
#include "network/rings-core/crypto.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::groups {

namespace {

namespace asio = boost::asio;
using SpokenClock = std::chrono::steady_clock;

constexpr std::uint64_t kMeetBodyLimit = 1u << 20;

bool spoken_piece_separator(char32_t c) { return c == U',' || c == U'-' || is_white_space(c); }

// The pieces of typed text between white space, commas and hyphens.
std::vector<std::string_view> spoken_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0, start = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8_at(text, pos);
    if (spoken_piece_separator(c)) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

bool spoken_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string spoken_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

void spoken_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void spoken_out(const std::string& text) {
  write_stdout(text);
}

// The query parameter's value, with everything but unreserved characters escaped.
std::string spoken_query_value(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Error meet_refused(const http::Response& answer) {
  return Error(fmt::format("tovrin's meeting point: {}", meeting_point_error_text(answer)));
}

Result<json::Json> meet_json(const http::Response& answer, std::string context) {
  auto value = json::parse_strict(answer.body);
  if (!value) return std::unexpected(std::move(value).error().context(std::move(context)));
  return std::move(*value);
}

// A field of an object, or nothing (also when the value is no object).
const json::Json* meet_field(const json::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// What is left of `pause` since a request that was answered "not yet" went out:
// nothing once the meeting point held it that long.
SpokenClock::duration spoken_not_yet_pause(SpokenClock::time_point asked, SpokenClock::duration pause) {
  const auto taken = SpokenClock::now() - asked;
  return taken >= pause ? SpokenClock::duration::zero() : pause - taken;
}

// A request the meeting point may hold, ending with the wait it belongs to rather
// than up to its own limit after it.
http::Request spoken_ask_within(http::Request ask, SpokenClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SpokenClock::now());
  if (ask.total_limit && left < *ask.total_limit) ask.total_limit = std::max(left, std::chrono::milliseconds(1));
  return ask;
}

// Why a wait's ask got no answer, kept so that a wait which runs out while the
// meeting point can't be reached ends with that failure rather than as if nobody
// came; nothing for a held ask that the wait's own end cut short, which is no
// failure of the meeting point's.
std::optional<Error> spoken_unreached(Error error, bool cut_to_wait, SpokenClock::time_point deadline) {
  const HttpFailure* failure = error.http_failure();
  const bool wait_over = SpokenClock::now() + std::chrono::milliseconds(250) >= deadline;
  if (cut_to_wait && wait_over && failure && failure->timed_out) return std::nullopt;
  return error;
}

std::string meet_share_body(const rings::Fixed<32>& share) {
  json::Json body = json::Json::object();
  body["share"] = hex_encode(share);
  return json::dump_compact(body);
}

}  // namespace

std::string spoken_code_text(const SpokenCode& code) {
  return fmt::format("{} {} {}", code.number, code.word1, code.word2);
}

const std::vector<std::string_view>& spoken_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> list;
    const std::string_view text = spoken_words_text();
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      list.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return list;
  }();
  return words;
}

std::optional<std::string_view> spoken_word_lookup(std::string_view word) {
  const std::string w = spoken_ascii_lower(trim_white_space(word));
  const auto& list = spoken_words();
  if (std::binary_search(list.begin(), list.end(), std::string_view(w)))
    return *std::lower_bound(list.begin(), list.end(), std::string_view(w));
  if (w.size() < 4) return std::nullopt;
  // A word may be given by its first four letters; what follows them isn't
  // compared, unless the fourth letter's character runs on past them.
  if (w.size() > 4 && (static_cast<unsigned char>(w[4]) & 0xC0) == 0x80) return std::nullopt;
  const std::string_view prefix = std::string_view(w).substr(0, 4);
  for (auto it = std::lower_bound(list.begin(), list.end(), prefix); it != list.end() && it->starts_with(prefix); ++it)
    if (it->size() >= 4) return *it;
  return std::nullopt;
}

Result<std::string> spoken_word_check(std::string_view typed, std::vector<SpokenCorrection>& corrections) {
  auto found = spoken_word_lookup(typed);
  if (!found)
    return fail(fmt::format("{} isn't one of tovrin's words: check it with whoever read the code out (nothing was "
                            "tried, so the code is still open)",
                            outside_line(typed)));
  if (spoken_ascii_lower(typed) != *found) corrections.push_back({std::string(typed), std::string(*found)});
  return std::string(*found);
}

Result<std::optional<SpokenTyped>> spoken_code_parse(std::string_view text) {
  const std::vector<std::string_view> pieces = spoken_pieces(text);
  if (pieces.size() != 3) return std::optional<SpokenTyped>();
  if (!std::all_of(pieces[0].begin(), pieces[0].end(), spoken_ascii_digit) ||
      std::any_of(pieces[1].begin(), pieces[1].end(), spoken_ascii_digit))
    return std::optional<SpokenTyped>();
  const std::string_view digits = pieces[0];
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
  const std::string_view significant = digits.substr(first);
  const unsigned long number = significant.size() > 5 ? 100'000 : std::strtoul(std::string(significant).c_str(), nullptr, 10);
  if (number < 1 || number > 999) return fail(fmt::format("a spoken code's number is 1 to {}, not {}", 999, digits));
  SpokenTyped typed;
  typed.code.number = std::uint16_t(number);
  typed.code.word1 = TOVRIN_TRY(spoken_word_check(pieces[1], typed.corrections));
  typed.code.word2 = TOVRIN_TRY(spoken_word_check(pieces[2], typed.corrections));
  return std::optional<SpokenTyped>(std::move(typed));
}

std::pair<std::string, std::string> spoken_words_pick() {
  const auto& list = spoken_words();
  const std::string_view first = list[randombytes_random() % list.size()];
  std::string_view second = first;
  while (second == first) second = list[randombytes_random() % list.size()];
  return {std::string(first), std::string(second)};
}

rings::Fixed<32> spoken_identity(std::string_view role, unsigned number) {
  return rings::sha256(fmt::format("{}/{}/{}", kSpokenContext, role, number));
}

std::string spoken_password(const SpokenCode& code) { return code.word1 + " " + code.word2; }

std::optional<rings::PakeKeys> spoken_pake_finish(const rings::PakeState& state, const rings::Fixed<32>& share,
                                                  unsigned number) {
  return rings::pake_finish(state, share, spoken_identity("joiner", number), spoken_identity("owner", number));
}

std::optional<rings::Fixed<32>> share_from_json(const json::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto share = hex_decode_array<32>(value->get<std::string>());
  if (!share) return std::nullopt;
  return *share;
}

std::string pake_seal(const rings::PakeKeys& keys, std::string_view message) {
  constexpr std::size_t kNonce = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
  std::string sealed(kNonce + message.size() + crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, kNonce);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out + kNonce, &written,
                                                reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                                nullptr, 0, nullptr, out, keys.seal.data()) != 0) {
    std::fputs("encrypting a short message can't fail\n", stderr);
    std::abort();
  }
  sealed.resize(kNonce + written);
  return sealed;
}

std::optional<std::string> pake_open(const rings::PakeKeys& keys, std::string_view sealed) {
  constexpr std::size_t kNonce = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
  if (sealed.size() < kNonce + crypto_aead_chacha20poly1305_ietf_ABYTES) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string message(sealed.size() - kNonce - crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long read = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(message.data()), &read, nullptr,
                                                in + kNonce, sealed.size() - kNonce, nullptr, 0, in,
                                                keys.seal.data()) != 0)
    return std::nullopt;
  message.resize(read);
  return message;
}

std::string meeting_point_address() {
  const char* env = std::getenv("TOVRIN_MEET");
  std::string address = env && *env ? std::string(env) : central_server_address();
  while (address.ends_with('/')) address.pop_back();
  // Failures to reach it are named as failures to reach tovrin's server.
  service_origin_note(address);
  return address;
}

std::string meeting_point_error_text(const http::Response& answer) {
  if (auto body = json::parse_or_none(answer.body)) {
    const json::Json* error = meet_field(*body, "error");
    const json::Json* message = error ? meet_field(*error, "message") : nullptr;
    if (message && message->is_string()) return outside_line(message->get<std::string>());
  }
  return fmt::format("it answered {} {}", answer.status, http::reason_phrase(answer.status));
}

Error meeting_point_reach_error(Error error, std::string_view address) {
  return std::move(error).context(fmt::format("reaching tovrin's meeting point, {}", outside_line(address)));
}

http::Request MeetingPoint::request(std::string method, std::string_view path, std::optional<std::string> token,
                                    std::optional<std::string> body) const {
  http::Request r;
  r.method = std::move(method);
  r.url = address + std::string(path);
  if (token) r.url += "?token=" + spoken_query_value(*token);
  r.headers.push_back({"User-Agent", program_user_agent()});
  if (body) {
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(*body);
  }
  r.follow_redirects = false;
  r.total_limit = kRequestLimit;
  r.body_limit = kMeetBodyLimit;
  return r;
}

Task<Result<http::Response>> MeetingPoint::send(http::Request request) const {
  request.follow_redirects = false;
  auto answer = co_await http->fetch(std::move(request));
  if (!answer) co_return std::unexpected(meeting_point_reach_error(std::move(answer).error(), address));
  co_return std::move(*answer);
}

Result<MeetingPoint> meeting_point_client(asio::any_io_executor executor, std::string address) {
  // The tokens it hands out let whoever holds them take part in a code: they go
  // over TLS, or stay on this computer.
  auto parts = url_parts(address);
  const bool fine = parts && (parts->scheme == "https" || (parts->scheme == "http" && loopback_host(parts->host)));
  if (!fine)
    return fail(fmt::format("tovrin's meeting point {} doesn't begin with https:// (plain http only reaches this "
                            "computer)",
                            first_chars(outside_line(address), 200)));
  MeetingPoint meet;
  meet.address = std::move(address);
  meet.http = std::make_shared<http::Client>(std::move(executor));
  return meet;
}

Task<Result<SpokenOpened>> spoken_code_open(const MeetingPoint& meet) {
  auto [word1, word2] = spoken_words_pick();
  SpokenOpened opened;
  opened.code.word1 = std::move(word1);
  opened.code.word2 = std::move(word2);
  opened.state = rings::pake_start(rings::PakeRole::owner, spoken_password(opened.code), kSpokenContext);
  auto answer = co_await meet.send(meet.request("POST", "/v1/meet", std::nullopt, meet_share_body(opened.state.share)));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected(meet_refused(*answer));
  auto body = meet_json(*answer, "the meeting point's answer");
  if (!body) co_return std::unexpected(std::move(body).error());
  const json::Json* number = meet_field(*body, "number");
  if (!number || !number->is_number_unsigned() || number->get<std::uint64_t>() < 1 || number->get<std::uint64_t>() > 999)
    co_return fail("tovrin's meeting point gave no number");
  const json::Json* token = meet_field(*body, "token");
  if (!token || !token->is_string()) co_return fail("tovrin's meeting point's answer was incomplete");
  opened.code.number = std::uint16_t(number->get<std::uint64_t>());
  opened.token = token->get<std::string>();
  const json::Json* open_s = meet_field(*body, "open_s");
  opened.open_s = open_s && open_s->is_number_unsigned() && open_s->get<std::uint64_t>() < 1'000'000
                      ? unsigned(open_s->get<std::uint64_t>())
                      : 600;
  co_return std::move(opened);
}

Task<Result<bool>> spoken_owner_wait(MeetingPoint meet, unsigned number, std::string token, rings::PakeState state,
                                     std::string message, SpokenClock::duration life) {
  const auto deadline = SpokenClock::now() + life;
  const std::string path = fmt::format("/v1/meet/{}", number);
  std::optional<http::Response> joined;
  // Why the last ask got no answer, while the meeting point couldn't be reached:
  // a wait that runs out so is told as that, not as nobody having come.
  std::optional<Error> unreached;
  while (!joined && SpokenClock::now() < deadline) {
    const auto asked = SpokenClock::now();
    http::Request ask = spoken_ask_within(meet.request("GET", path + "/joiner", token), deadline);
    const bool cut_to_wait = ask.total_limit && *ask.total_limit < MeetingPoint::kRequestLimit;
    auto answer = co_await meet.send(std::move(ask));
    if (answer) unreached.reset();
    else unreached = spoken_unreached(std::move(answer).error(), cut_to_wait, deadline);
    if (!answer || answer->status == 204) {
      // No answer: ask again in a moment. "Not yet": the meeting point held the
      // request while nobody came, so it is asked again at once; only a "not yet"
      // that came back sooner than the pause waits out the rest of it, so that a
      // meeting point that doesn't hold requests isn't asked in a busy loop.
      const SpokenClock::duration pause = answer ? spoken_not_yet_pause(asked, kSpokenOwnerPause) : kSpokenRetryPause;
      Status slept = co_await sleep_for(std::min<SpokenClock::duration>(pause, deadline - SpokenClock::now()));
      if (!slept) co_return std::unexpected(std::move(slept).error());
      continue;
    }
    if (answer->status == 404) co_return false;
    if (answer->status != 200) co_return std::unexpected(meet_refused(*answer));
    joined = std::move(*answer);
  }
  if (!joined && unreached) co_return std::unexpected(std::move(*unreached));
  if (!joined) co_return false;
  auto body = meet_json(*joined, "the meeting point");
  if (!body) co_return std::unexpected(std::move(body).error());
  auto share = share_from_json(meet_field(*body, "share"));
  if (!share) co_return fail("the meeting point passed on a malformed share");
  auto keys = spoken_pake_finish(state, *share, number);
  if (!keys) {
    co_await spoken_code_close(meet, number, token);
    co_return true;
  }
  json::OrderedJson sealed = json::OrderedJson::object();
  sealed["token"] = token;
  sealed["sealed"] = hex_encode(pake_seal(*keys, message));
  auto left = co_await meet.send(meet.request("POST", path + "/sealed", std::nullopt, json::dump_compact(sealed)));
  if (!left) co_return std::unexpected(std::move(left).error().context("leaving the link at tovrin's meeting point"));
  if (left->status < 200 || left->status > 299) co_return std::unexpected(meet_refused(*left));
  co_return true;
}

Task<void> spoken_code_close(const MeetingPoint& meet, unsigned number, std::string token) {
  (void)co_await meet.send(meet.request("DELETE", fmt::format("/v1/meet/{}", number), std::move(token)));
}

Task<Result<InviteLink>> spoken_link_fetch(SpokenTyped typed, SpokenClock::duration life) {
  for (const auto& c : typed.corrections)
    spoken_err(fmt::format("       (reading {} as {})\n", outside_line(c.typed), c.word));
  const unsigned number = typed.code.number;
  spoken_err(fmt::format("(o_o)  meeting the other computer at tovrin's server, as code {}…\n", number));
  rings::PakeState state = rings::pake_start(rings::PakeRole::joiner, spoken_password(typed.code), kSpokenContext);
  auto made = meeting_point_client(co_await asio::this_coro::executor, meeting_point_address());
  if (!made) co_return std::unexpected(std::move(made).error().context("starting tovrin's web client"));
  const MeetingPoint& meet = *made;
  const std::string path = fmt::format("/v1/meet/{}", number);
  auto answer = co_await meet.send(meet.request("POST", path + "/join", std::nullopt, meet_share_body(state.share)));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (answer->status == 409) co_return fail(fmt::format("code {} was tried already, so it's closed: ask for a new one", number));
  if (answer->status == 404)
    co_return fail(fmt::format(
        "no code {} is open: check the number with whoever read it out, or ask them for a new code", number));
  if (answer->status != 200) co_return std::unexpected(meet_refused(*answer));
  auto body = meet_json(*answer, "the meeting point");
  if (!body) co_return std::unexpected(std::move(body).error());
  // Only a share that isn't hexadecimal at all is the meeting point's fault; one
  // of the wrong length can't finish the exchange, like a share that isn't a point.
  const json::Json* share_field = meet_field(*body, "share");
  const bool share_is_hex = share_field && share_field->is_string() && hex_decode(share_field->get<std::string>());
  if (!share_is_hex) co_return fail("the meeting point passed on a malformed share");
  const json::Json* token = meet_field(*body, "token");
  if (!token || !token->is_string()) co_return fail("tovrin's meeting point's answer was incomplete");
  const std::string my_token = token->get<std::string>();
  auto share = share_from_json(share_field);
  auto keys = share ? spoken_pake_finish(state, *share, number) : std::nullopt;
  if (!keys) co_return fail("the other computer's answer wasn't usable: ask for a new code");

  const auto deadline = SpokenClock::now() + life;
  // Why the last ask got no answer, when the meeting point couldn't be reached:
  // a wait that ends so is told as that, not as the other computer's silence.
  std::optional<Error> unreached;
  while (SpokenClock::now() < deadline) {
    const auto asked = SpokenClock::now();
    http::Request ask = spoken_ask_within(meet.request("GET", path + "/sealed", my_token), deadline);
    const bool cut_to_wait = ask.total_limit && *ask.total_limit < MeetingPoint::kRequestLimit;
    auto got = co_await meet.send(std::move(ask));
    if (!got) {
      unreached = spoken_unreached(std::move(got).error(), cut_to_wait, deadline);
      // No answer: asked again in a moment, until the wait's two minutes are up.
      Status slept = co_await sleep_for(std::min<SpokenClock::duration>(kSpokenRetryPause, deadline - SpokenClock::now()));
      if (!slept) co_return std::unexpected(std::move(slept).error());
      continue;
    }
    unreached.reset();
    if (got->status == 204) {
      // "Not yet" after a held request: ask again at once; an instant one
      // waits out the rest of the pause.
      const SpokenClock::duration pause = spoken_not_yet_pause(asked, kSpokenJoinerPause);
      Status slept = co_await sleep_for(std::min<SpokenClock::duration>(pause, deadline - SpokenClock::now()));
      if (!slept) co_return std::unexpected(std::move(slept).error());
      continue;
    }
    if (got->status == 404)
      co_return fail(fmt::format("code {} closed before the other computer answered: ask for a new one", number));
    if (got->status != 200) co_return std::unexpected(meet_refused(*got));
    auto sealed_body = meet_json(*got, "the meeting point");
    if (!sealed_body) co_return std::unexpected(std::move(sealed_body).error());
    const json::Json* sealed_hex = meet_field(*sealed_body, "sealed");
    auto sealed = sealed_hex && sealed_hex->is_string() ? hex_decode(sealed_hex->get<std::string>())
                                                        : Result<std::vector<std::uint8_t>>(fail("missing"));
    if (!sealed) co_return fail("the meeting point passed on a malformed link");
    auto opened = pake_open(*keys, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
    if (!opened)
      co_return fail(fmt::format("those words don't match code {}, so it's closed now: ask for a new code, and check "
                                 "the words as you hear them",
                                 number));
    if (to_valid_utf8(*opened) != *opened) co_return fail("the other computer sent something that isn't a link");
    auto link = invite_link_read(*opened);
    if (!link) co_return fail("the other computer sent something that isn't a tovrin link");
    co_return *link;
  }
  if (unreached) co_return std::unexpected(std::move(*unreached));
  co_return fail(fmt::format(
      "the other computer didn't answer within {} minutes: is tovrin group invite still running there? Ask for a new "
      "code",
      2));
}

Task<Result<std::pair<MeetingPoint, SpokenOpened>>> spoken_invite_open(asio::any_io_executor executor) {
  auto meet = meeting_point_client(std::move(executor), meeting_point_address());
  if (!meet) co_return std::unexpected(std::move(meet).error().context("starting tovrin's web client"));
  auto opened = co_await spoken_code_open(*meet);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return std::pair{std::move(*meet), std::move(*opened)};
}

std::string spoken_invite_lines(const SpokenOpened& opened) {
  const std::string text = spoken_code_text(opened.code);
  return fmt::format("       from anywhere, read out: {}\n"
                     "         they type: tovrin group join {}\n"
                     "         (one try, open {} minutes; the two computers meet at tovrin's server, which sees the "
                     "number, never the words)\n",
                     text, text, opened.open_s / 60);
}

Task<void> spoken_invite_task(MeetingPoint meet, SpokenOpened opened, std::string link,
                              std::shared_ptr<SpokenWatch> watch, StopSignal over) {
  auto ended = co_await until_stopped(
      spoken_owner_wait(std::move(meet), opened.code.number, opened.token, opened.state, std::move(link)), over);
  if (over.stopped()) co_return;
  std::lock_guard hold(watch->lock);
  watch->ended = std::move(ended);
}

std::string spoken_invite_outcome_line(std::string_view group, unsigned number, bool stopped, bool given_no_join) {
  if (stopped) return fmt::format("(-_-)  stopped waiting; code {} is closed\n", number);
  if (given_no_join)
    return fmt::format("(-_-)  a computer gave code {} but didn't join within a minute: its words may not have "
                       "matched, or it couldn't reach this computer (its screen says which). The code is closed; "
                       "tovrin group invite {} --spoken opens a new one\n",
                       number, group);
  return fmt::format("(-_-)  the codes closed without a computer joining: tovrin group invite {} --spoken opens new "
                     "ones\n",
                     group);
}

SpokenTick spoken_watch_tick(SpokenWatch& watch, SpokenClock::time_point now) {
  std::unique_lock hold(watch.lock);
  if (watch.ended && !watch.seen) {
    watch.seen = true;
    if (!*watch.ended) {
      spoken_out(fmt::format("(x_x)  the spoken code: {}\n", outside_line(network_error_text(watch.ended->error()))));
    } else if (**watch.ended) {
      spoken_out(fmt::format("(o_o)  a computer gave code {}: if its words match, it joins in a moment…\n",
                             watch.number));
      watch.given_at = now;
    }
  }
  if (watch.seen && !watch.given_at) return SpokenTick::closed;
  if (watch.given_at && now - *watch.given_at > kSpokenJoinGrace) return SpokenTick::given_no_join;
  return SpokenTick::waiting;
}

}  // namespace tovrin::app::groups
