// The signed release list.
#include "cli/app/install/release_list.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <charconv>

#include "base/text.hpp"
#include "base/encodings.hpp"
#include "base/http_client.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/app/cmdline/cmdline.hpp"
#include "cli/app/places/direct.hpp"

namespace tovrin::install {

Result<RuntimePin> RuntimePin::from_json(const json::ObjectReader& r) {
  RuntimePin pin;
  pin.id = TOVRIN_TRY(r.required<std::string>("id"));
  pin.url = TOVRIN_TRY(r.required<std::string>("url"));
  pin.sha256 = TOVRIN_TRY(r.required<std::string>("sha256"));
  pin.size = TOVRIN_TRY(r.required<std::uint64_t>("size"));
  return pin;
}

Result<ReleaseFile> ReleaseFile::from_json(const json::ObjectReader& r) {
  ReleaseFile file;
  file.url = TOVRIN_TRY(r.required<std::string>("url"));
  file.sha256 = TOVRIN_TRY(r.required<std::string>("sha256"));
  file.size = TOVRIN_TRY(r.required<std::uint64_t>("size"));
  file.runtime = TOVRIN_TRY(r.optional<RuntimePin>("runtime"));
  return file;
}

Result<ReleaseList> ReleaseList::from_json(const json::ObjectReader& r) {
  ReleaseList list;
  list.schema = TOVRIN_TRY(r.required<std::uint32_t>("schema"));
  list.channel = TOVRIN_TRY(r.required<std::string>("channel"));
  list.version = TOVRIN_TRY(r.required<std::string>("version"));
  list.date = TOVRIN_TRY(r.required<std::string>("date"));
  list.notes = TOVRIN_TRY(r.required<std::string>("notes"));
  list.files = TOVRIN_TRY((r.required<std::map<std::string, ReleaseFile>>("files")));
  list.engines = TOVRIN_TRY((r.or_default<std::map<std::string, ReleaseFile>>("engines", {})));
  return list;
}

namespace {

std::optional<std::uint64_t> version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ReleaseVersion> release_version_parse(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (count == 3) return std::nullopt;
    auto value = version_part(part);
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return std::nullopt;
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

bool version_newer(std::string_view candidate, std::string_view installed) {
  auto a = release_version_parse(candidate);
  auto b = release_version_parse(installed);
  return a && b && *a > *b;
}

Status release_name_check(std::string_view name) {
  bool outside = name.find("://") != std::string_view::npos || name.starts_with('/');
  std::size_t start = 0;
  while (!outside) {
    const std::size_t slash = name.find('/', start);
    if (name.substr(start, slash == std::string_view::npos ? name.npos : slash - start) == "..") outside = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (outside) return fail(fmt::format("the release list names a file outside its folder: {}", name));
  return {};
}

Result<std::string> release_file_address(const RuntimePin& pin, std::string_view releases_address) {
  const std::string_view url = pin.url;
  if (url.starts_with("https://") || url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:"))
    return std::string(url);
  TOVRIN_TRY_STATUS(release_name_check(url));
  return fmt::format("{}/{}", releases_address, url);
}

Status runtime_pin_check(const RuntimePin& pin) {
  bool name = !pin.id.empty() && !pin.id.starts_with('.');
  for (unsigned char c : pin.id)
    name = name && (std::isalnum(c) || c == '-' || c == '.' || c == '_') && c < 0x80;
  if (!name)
    return fail(fmt::format("the release list names a runtime {}, which isn't a name", tools::quoted_form(pin.id)));
  bool hex = pin.sha256.size() == 64;
  for (unsigned char c : pin.sha256) hex = hex && std::isxdigit(c);
  if (!hex) return fail(fmt::format("the release list's SHA-256 for {} isn't one", pin.id));
  return {};
}

namespace {

// minisign's layouts: a public key is "Ed", an 8-byte key id and the 32-byte
// Ed25519 key; a signature line is the algorithm ("ED" pre-hashed with
// BLAKE2b-512, "Ed" the legacy signature over the raw bytes), the signer's key
// id and the 64-byte signature; the global signature covers the signature and
// the trusted comment.
constexpr std::size_t kKeyIdBytes = 8;

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
};

Result<PublicKey> decode_key(std::string_view text) {
  auto bytes = base64_decode(text, Base64::Standard);
  if (!bytes) return fail("it isn't base64");
  if (bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES)
    return fail(fmt::format("it holds {} bytes, not {}", bytes->size(), 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("it isn't an Ed25519 key");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, kKeyIdBytes, key.id.begin());
  std::copy_n(bytes->begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

Result<Signature> decode_signature(std::string_view text) {
  const auto lines = text_lines_without_cr(text);
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4) return fail("it has fewer than four lines");
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return fail("it has more than four lines");
  if (!lines[0].starts_with(kUntrusted)) return fail("its first line isn't an untrusted comment");
  auto sig = base64_decode(lines[1], Base64::Standard);
  if (!sig) return fail("its signature line isn't base64");
  if (sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return fail(fmt::format("its signature holds {} bytes, not {}", sig->size(), 2 + kKeyIdBytes + crypto_sign_BYTES));
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    return fail("it is a legacy signature over the whole file, and only pre-hashed ones are taken");
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return fail("it isn't an Ed25519 signature");
  if (!lines[2].starts_with(kTrusted)) return fail("its third line isn't a trusted comment");
  auto global = base64_decode(lines[3], Base64::Standard);
  if (!global) return fail("its global signature isn't base64");
  if (global->size() != crypto_sign_BYTES)
    return fail(fmt::format("its global signature holds {} bytes, not {}", global->size(), crypto_sign_BYTES));
  Signature out;
  std::copy_n(sig->begin() + 2, kKeyIdBytes, out.key_id.begin());
  std::copy_n(sig->begin() + 2 + kKeyIdBytes, crypto_sign_BYTES, out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), out.global.begin());
  return out;
}

bool verifies(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (key.id != sig.key_id) return false;
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return false;
  std::vector<std::uint8_t> covered(sig.signature.begin(), sig.signature.end());
  covered.insert(covered.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return crypto_sign_verify_detached(sig.global.data(), covered.data(), covered.size(), key.key.data()) == 0;
}

}  // namespace

Status release_signature_check(std::span<const std::uint8_t> data, std::string_view signature, std::string_view name,
                               std::span<const std::string> keys) {
  if (sodium_init() < 0) return fail("the cryptography library could not start");
  auto sig = decode_signature(signature);
  if (!sig) return fail(fmt::format("{}'s signature can't be read: {}", name, sig.error().message()));
  if (sig->trusted_comment != fmt::format("tovrin release file:{}", name))
    return fail(fmt::format("{}'s signature is for something else ({})", name, tools::quoted_form(sig->trusted_comment)));
  for (const auto& text : keys) {
    auto key = decode_key(text);
    if (!key) return fail(fmt::format("a release key built into tovrin can't be read: {}", key.error().message()));
    if (verifies(*key, *sig, data)) return {};
  }
  return fail(fmt::format("{} isn't signed by tovrin's release key", name));
}

Status release_signature_check(std::string_view data, std::string_view signature, std::string_view name,
                               std::span<const std::string> keys) {
  return release_signature_check(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), signature, name, keys);
}

Task<void> release_idle_alarm(std::shared_ptr<std::atomic<std::uint64_t>> progress, std::chrono::milliseconds limit) {
  std::uint64_t seen = progress->load();
  for (;;) {
    if (!co_await sleep_for(limit)) co_return;
    const std::uint64_t now = progress->load();
    if (now == seen) co_return;
    seen = now;
  }
}

namespace {

Task<Result<std::string>> body_fetch_whole(ReleaseClient client, std::string address, std::uint64_t limit,
                                           std::shared_ptr<std::atomic<std::uint64_t>> progress) {
  http::Request request;
  request.url = address;
  request.headers.push_back({"User-Agent", client.user_agent});
  request.total_limit = client.request_limit;
  if (client.connect_limit) request.connect_limit = *client.connect_limit;
  auto opened = co_await client.client->open(std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened).error().context(fmt::format("reaching {}", address)));
  http::BodyStream stream = std::move(*opened);
  if (stream.status() < 200 || stream.status() > 299)
    co_return fail(fmt::format("{} answered {}", address, places::status_words(stream.status())));
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(std::move(chunk).error().context(fmt::format("reading {}", address)));
    if (!*chunk) break;
    progress->fetch_add(1, std::memory_order_relaxed);
    if ((*chunk)->size() > limit - body.size()) co_return fail(fmt::format("{} is larger than expected", address));
    body += **chunk;
  }
  co_return body;
}

}  // namespace

Task<Result<std::string>> release_body_fetch(ReleaseClient client, std::string address, std::uint64_t limit) {
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (!client.idle_limit) {
    auto whole = co_await body_fetch_whole(std::move(client), std::move(address), limit, progress);
    co_return whole;
  }
  // A server that stops sending is given up once the client's wait for the
  // next bytes passes, as a download is.
  const auto idle = *client.idle_limit;
  Error quiet = timeout_error(idle).context(fmt::format("reading {}", address));
  Task<Result<std::string>> fetching = body_fetch_whole(std::move(client), std::move(address), limit, progress);
  Task<void> alarm = release_idle_alarm(progress, idle);
  auto raced = co_await race_with(std::move(fetching), std::move(alarm), std::move(quiet));
  co_return raced;
}

Task<Result<ReleaseList>> release_list_read(ReleaseClient client, std::string releases_address,
                                            std::vector<std::string> keys) {
  const std::string name = fmt::format("{}.json", kReleaseChannel);
  const std::string list_address = fmt::format("{}/{}", releases_address, name);
  const std::string signature_address = fmt::format("{}/{}.minisig", releases_address, name);
  auto body = co_await release_body_fetch(client, list_address, kReleaseListLimit);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto signature = co_await release_body_fetch(client, signature_address, kReleaseSignatureLimit);
  if (!signature) co_return std::unexpected(std::move(signature).error());
  if (!cmdline::valid_utf8(*signature))
    co_return std::unexpected(Error("it isn't UTF-8 text").context("the list's signature"));
  if (auto checked = release_signature_check(std::string_view(*body), *signature, name, keys); !checked)
    co_return std::unexpected(std::move(checked).error());
  auto doc = json::parse_strict(*body);
  if (!doc) co_return std::unexpected(std::move(doc).error().context("reading the release list"));
  auto list = json::read<ReleaseList>(*doc);
  if (!list) co_return std::unexpected(std::move(list).error().context("reading the release list"));
  if (list->schema != 1 || list->channel != kReleaseChannel)
    co_return fail(fmt::format("the release list is for {} (schema {}), not {}", list->channel, list->schema,
                               kReleaseChannel));
  if (!release_version_parse(list->version))
    co_return fail(fmt::format("the release list's version {} isn't one", list->version));
  co_return std::move(*list);
}

}  // namespace tovrin::install
