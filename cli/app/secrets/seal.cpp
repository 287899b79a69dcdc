// Sealed lines and the sealed sign-in store.
#include "cli/app/secrets/seal.hpp"

#include "cli/app/secrets/sealing_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tovrin::app {
namespace {

constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kMaxSigninFile = 1 << 20;

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("libsodium could not start\n", stderr);
    std::abort();
  }
}

// A step of the cipher that answers with an error: a broken invariant, since every key, nonce and
// length handed to it here is in range.
void sealing_step(int rc) {
  if (rc == 0) return;
  std::fputs("sealing a line in memory can't fail\n", stderr);
  std::abort();
}

// A key copy that wipes itself on every path out.
struct KeyCopy {
  SealKey key;
  explicit KeyCopy(const SealKey& k) : key(k) {}
  ~KeyCopy() { wipe_key32(key); }
};

// Wipes a key held elsewhere on every path out.
struct KeyWipe {
  SealKey& key;
  ~KeyWipe() { wipe_key32(key); }
};

// A found key, made in place so that no other copy of it is left behind; the
// bytes it came from are wiped.
Result<std::optional<SealKey>> found_key(std::string& bytes) {
  Result<std::optional<SealKey>> out(std::in_place, std::in_place);
  std::memcpy((*out)->data(), bytes.data(), 32);
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

// Makes a folder and its parents: the system's own words when that fails.
Status make_folder(const std::filesystem::path& dir) {
  if (auto made = files::ensure_private_dir(dir); !made) return fail(made.error().innermost());
  return {};
}

// Reads a key file: the key, nothing when it cannot be read, or the size error
// (also for a file too large to be read whole).
Result<std::optional<SealKey>> read_key_file(const std::filesystem::path& path) {
  auto bytes = files::read_file_nofollow(path, 4096);
  if (!bytes && bytes.error().os_errno() == EFBIG) return fail("signins.key isn't 32 bytes");
  if (!bytes) return std::optional<SealKey>();
  if (bytes->size() != 32) {
    sodium_memzero(bytes->data(), bytes->size());
    return fail("signins.key isn't 32 bytes");
  }
  return found_key(*bytes);
}

}  // namespace

void wipe_key32(SealKey& key) { sodium_memzero(key.data(), key.size()); }

std::string seal_line(const SealKey& key, std::string_view text) {
  return seal_line_pieces(key, std::span<const std::string_view>(&text, 1));
}

namespace {

// The pieces' bytes in order, taken a block at a time: where a whole block
// lies in one piece it is read there, else gathered into `gathered`.
class PieceBlocks {
 public:
  explicit PieceBlocks(std::span<const std::string_view> pieces) : pieces_(pieces) {}
  // The next `size` bytes (fewer only at the end).
  std::span<const std::uint8_t> next(std::span<std::uint8_t> gathered) {
    skip_empty();
    if (piece_ < pieces_.size() && pieces_[piece_].size() - at_ >= gathered.size()) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(pieces_[piece_].data()) + at_;
      at_ += gathered.size();
      return {bytes, gathered.size()};
    }
    std::size_t filled = 0;
    while (filled < gathered.size() && piece_ < pieces_.size()) {
      const std::size_t take = std::min(gathered.size() - filled, pieces_[piece_].size() - at_);
      std::memcpy(gathered.data() + filled, pieces_[piece_].data() + at_, take);
      filled += take;
      at_ += take;
      skip_empty();
    }
    return gathered.first(filled);
  }

 private:
  void skip_empty() {
    while (piece_ < pieces_.size() && at_ == pieces_[piece_].size()) {
      ++piece_;
      at_ = 0;
    }
  }
  std::span<const std::string_view> pieces_;
  std::size_t piece_ = 0, at_ = 0;
};

// What a sealing holds that is secret, wiped on every path out.
struct SealWork {
  std::uint8_t subkey[crypto_stream_chacha20_ietf_KEYBYTES];
  std::uint8_t block0[64];
  crypto_onetimeauth_poly1305_state mac;
  ~SealWork() { sodium_memzero(this, sizeof *this); }
};

}  // namespace

// XChaCha20-Poly1305 as the library's one call makes it (the key and the
// nonce's first 16 bytes give a subkey; ChaCha20 under it with the nonce's last
// 8 bytes, counter 1 on, encrypts; block 0 keys Poly1305 over the ciphertext,
// padded to 16 bytes, then the lengths of the empty extra data and of the
// text), a block of the text at a time, each block's ciphertext base64'd as
// it is made: a long line (a task's context line is the conversation's size,
// every step) is neither joined nor kept whole in between.
std::string seal_line_pieces(const SealKey& key, std::span<const std::string_view> pieces) {
  ensure_sodium();
  KeyCopy k(key);
  static_assert(kNonce == 24 && kTag == 16);
  // A multiple of ChaCha20's 64-byte block, Poly1305's 16 and base64's 3.
  constexpr std::size_t kBlock = 64 * 96;
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();

  std::uint8_t nonce[kNonce];
  randombytes_buf(nonce, sizeof nonce);
  SealWork work;
  sealing_step(crypto_core_hchacha20(work.subkey, nonce, k.key.data(), nullptr));
  std::uint8_t stream_nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  std::memcpy(stream_nonce + 4, nonce + 16, 8);
  sealing_step(crypto_stream_chacha20_ietf(work.block0, sizeof work.block0, stream_nonce, work.subkey));
  sealing_step(crypto_onetimeauth_poly1305_init(&work.mac, work.block0));

  std::string line;
  line.reserve(1 + ((kNonce + total + kTag) * 4 + 2) / 3);
  line.push_back('~');
  base64_append_public(line, std::span<const std::uint8_t>(nonce, sizeof nonce), Base64::StandardUnpadded);

  struct Buffers {
    std::uint8_t gathered[kBlock];  // text: wiped on every path out
    std::uint8_t sealed[kBlock + kTag];
    ~Buffers() { sodium_memzero(gathered, sizeof gathered); }
  };
  const auto buffers = std::make_unique_for_overwrite<Buffers>();
  PieceBlocks blocks(pieces);
  std::uint32_t counter = 1;
  std::size_t done = 0;
  while (true) {
    const std::span<const std::uint8_t> plain = blocks.next(std::span<std::uint8_t>(buffers->gathered, kBlock));
    sealing_step(crypto_stream_chacha20_ietf_xor_ic(buffers->sealed, plain.data(), plain.size(), stream_nonce,
                                                    counter, work.subkey));
    sealing_step(crypto_onetimeauth_poly1305_update(&work.mac, buffers->sealed, plain.size()));
    done += plain.size();
    if (done == total) {
      // The last block: the padding, the lengths and the tag behind it.
      static const std::uint8_t kZeros[16] = {};
      sealing_step(crypto_onetimeauth_poly1305_update(&work.mac, kZeros, (16 - total % 16) % 16));
      std::uint8_t lengths[16] = {};
      for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<std::uint8_t>(std::uint64_t{total} >> (8 * i));
      sealing_step(crypto_onetimeauth_poly1305_update(&work.mac, lengths, sizeof lengths));
      sealing_step(crypto_onetimeauth_poly1305_final(&work.mac, buffers->sealed + plain.size()));
      base64_append_public(line, std::span<const std::uint8_t>(buffers->sealed, plain.size() + kTag),
                           Base64::StandardUnpadded);
      break;
    }
    base64_append_public(line, std::span<const std::uint8_t>(buffers->sealed, plain.size()),
                         Base64::StandardUnpadded);
    counter += kBlock / 64;
  }
  return line;
}

std::optional<std::string> open_line(const SealKey& key, std::string_view line) {
  ensure_sodium();
  KeyCopy k(key);
  if (!line.starts_with('~')) return std::nullopt;
  auto raw = base64_decode(line.substr(1), Base64::StandardUnpadded);
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  std::string plain(raw->size() - kNonce - kTag, '\0');
  unsigned long long got = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &got, nullptr,
                                                 raw->data() + kNonce, raw->size() - kNonce, nullptr, 0,
                                                 raw->data(), k.key.data()) != 0)
    return std::nullopt;
  plain.resize(got);
  if (to_valid_utf8(plain) != plain) return std::nullopt;
  return plain;
}

std::string seal_line_if_keyed(std::string_view text) {
  const SealKey* key = process_sealing_key();
  if (!key) return std::string(text);
  return seal_line(*key, text);
}

std::string seal_line_pieces_if_keyed(std::span<const std::string_view> pieces) {
  if (const SealKey* key = process_sealing_key()) return seal_line_pieces(*key, pieces);
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  std::string joined;
  joined.reserve(total);
  for (std::string_view piece : pieces) joined += piece;
  return joined;
}

SigninStore SigninStore::in_home(const std::filesystem::path& home) {
  return SigninStore{home / "signins.key", home / "code" / "signins"};
}

Result<std::optional<SealKey>> signin_key(const std::filesystem::path& key_file, bool make) {
  // One result on every path, so the key found is built where the caller gets
  // it: handing back another local would leave its copy of the key behind.
  Result<std::optional<SealKey>> out = read_key_file(key_file);
  if (!out || *out || !make) return out;
  ensure_sodium();
  SealKey fresh;
  randombytes_buf(fresh.data(), fresh.size());
  const KeyWipe wipe{fresh};
  if (Status folder = make_folder(key_file.parent_path()); !folder) {
    out = std::unexpected(std::move(folder).error());
    return out;
  }
  // Made once and whole: when another process makes the file meanwhile, its key wins.
  auto made = files::create_once(key_file, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()),
                                 files::kPrivateFileMode, 4096);
  if (!made) {
    out = fail(fmt::format("{} couldn't be written: {}", key_file.string(), made.error().innermost()));
    return out;
  }
  std::string& bytes = made->bytes;
  if (bytes.size() != fresh.size()) {
    sodium_memzero(bytes.data(), bytes.size());
    out = fail("signins.key isn't 32 bytes");
    return out;
  }
  // The key's folder is the home folder: keep it private once a key is in it.
  if (made->made) ::chmod(key_file.parent_path().c_str(), 0700);
  out.value().emplace();
  std::memcpy(out.value()->data(), bytes.data(), 32);
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

namespace {

// The hex SHA-256 of a name: every file name of an earlier store, and the
// file name of a name that can't be one itself.
std::string signin_hashed_name(std::string_view name) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(name.data()), name.size());
  return hex_encode(std::span<const std::uint8_t>(d));
}

}  // namespace

std::string signin_file_name(std::string_view name) {
  // The store name itself when it can only ever be one file in the folder.
  const bool plain = !name.empty() && name.size() <= 200 && name.front() != '.' &&
                     name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  return plain ? std::string(name) : signin_hashed_name(name);
}

std::optional<std::string> signin_load(const SigninStore& store, std::string_view name) {
  auto key = signin_key(store.key_file, false);
  if (!key || !*key) return std::nullopt;
  KeyCopy k(**key);
  wipe_key32(**key);
  auto text = files::read_file_nofollow(store.folder / signin_file_name(name), kMaxSigninFile);
  // A sign-in kept by an earlier store, under its hashed name, still counts.
  if (!text) text = files::read_file_nofollow(store.folder / signin_hashed_name(name), kMaxSigninFile);
  if (!text) return std::nullopt;
  return open_line(k.key, trim_white_space(*text));
}

Status signin_keep(const SigninStore& store, std::string_view name, std::string_view text) {
  // The key is wiped where signin_key handed it: no moved-from copy is left.
  auto key = signin_key(store.key_file, true);
  if (!key) return std::unexpected(std::move(key).error());
  if (!*key) return fail("there's no key to keep a sign-in with");
  KeyCopy k(**key);
  wipe_key32(**key);
  TOVRIN_TRY_STATUS(make_folder(store.folder));
  const std::string sealed = seal_line(k.key, text);
  const auto path = store.folder / signin_file_name(name);
  if (Status written = files::write_private_file(path, sealed); !written)
    return fail(fmt::format("{} couldn't be written: {}", path.string(), written.error().innermost()));
  return {};
}

Result<bool> signin_forget(const SigninStore& store, std::string_view name) {
  bool forgot = false;
  for (const std::string& file : {signin_file_name(name), signin_hashed_name(name)}) {
    if (::unlink((store.folder / file).c_str()) == 0) forgot = true;
    else if (errno != ENOENT) return fail(errno_text(errno));
  }
  return forgot;
}

std::string_view signin_describe() {
  return "encrypted in a file under ~/.tovrin, with a key only you can read";
}

}  // namespace tovrin::app
