// A store's index read as git writes it (versions 2 and 3) and its trees made as
// `git write-tree` makes them: entries in the index's order (whole paths, byte by
// byte) are already in each tree's order, where a folder sorts as its name with a
// "/" after it.
#include "cli/agent/snapshots/index_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/encodings.hpp"
#include "base/files.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using Id = std::array<std::uint8_t, 20>;

std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// An index entry as the trees need it.
struct Entry {
  std::string_view path;
  std::uint32_t mode;
  const unsigned char* id;
};

// The entries of a version 2 or 3 index, or none when this reader leaves it to git.
std::optional<std::vector<Entry>> index_entries(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 + 20 || std::memcmp(p, "DIRC", 4) != 0) return std::nullopt;
  const std::uint32_t version = be32(p + 4), count = be32(p + 8);
  if (version != 2 && version != 3) return std::nullopt;
  const std::size_t end = bytes.size() - 20;  // the file's own checksum
  std::vector<Entry> out;
  out.reserve(count);
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 62 > end) return std::nullopt;
    const unsigned char* e = p + at;
    const std::uint32_t mode = be32(e + 24);
    const std::uint16_t flags = be16(e + 60);
    if ((flags & 0x3000) != 0) return std::nullopt;  // a stage: an unmerged entry
    if (flags & 0x4000) return std::nullopt;  // extended flags: skip-worktree, intent-to-add
    constexpr std::size_t fixed = 62;
    const std::size_t name_from = at + fixed;
    const void* nul = std::memchr(p + name_from, '\0', end - name_from);
    if (nul == nullptr) return std::nullopt;
    const std::size_t name_length = static_cast<const unsigned char*>(nul) - (p + name_from);
    if (name_length == 0) return std::nullopt;
    // Each entry is padded with one to eight NULs to a multiple of eight bytes.
    const std::size_t length = (fixed + name_length + 8) & ~std::size_t{7};
    if (at + length > end) return std::nullopt;
    if (mode != 0100644 && mode != 0100755 && mode != 0120000 && mode != 0160000) return std::nullopt;
    out.push_back({std::string_view(bytes.data() + name_from, name_length), mode, e + 40});
    at += length;
  }
  // Extensions: a split index ("link") holds only part of its entries, a sparse one
  // ("sdir") folders as entries, and with git's cache of trees ("TREE") git makes
  // only the trees that changed, checking that the rest are there: those are left
  // to git. The rest (undo, untracked files) don't change what the tree is.
  while (at + 8 <= end) {
    const std::string_view signature(bytes.data() + at, 4);
    if (signature == "link" || signature == "sdir" || signature == "TREE") return std::nullopt;
    const std::uint32_t size = be32(p + at + 4);
    if (size > end - at - 8) return std::nullopt;
    at += 8 + size;
  }
  if (at != end) return std::nullopt;
  // The order git keeps, which the trees below rely on.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (!(out[i - 1].path < out[i].path)) return std::nullopt;
  return out;
}

// Writes a loose object unless its file is there; false when it couldn't.
bool object_write(const fs::path& objects, std::string_view kind, std::string_view content, Id& id) {
  const std::string head = std::string(kind) + " " + std::to_string(content.size()) + '\0';
  std::string whole = head;
  whole += content;
  id = git_sha1(whole);
  const std::string hex = hex_encode(std::span<const std::uint8_t>(id));
  const fs::path folder = objects / hex.substr(0, 2), file = folder / hex.substr(2);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  std::string temporary = (folder / "tmp_obj_XXXXXX").string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  const std::string bytes = git_loose_object_bytes(kind, content);
  bool ok = ::fchmod(fd, 0444) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), file.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

// The tree of the entries from `at` whose paths begin with `base` ("" or a folder's
// path and "/"), written with its subtrees; `at` is left past them.
bool tree_write(const std::vector<Entry>& entries, std::size_t& at, std::string_view base, const fs::path& objects,
                Id& id) {
  std::string content;
  char mode_text[16];
  while (at < entries.size() && entries[at].path.starts_with(base)) {
    const std::string_view rest = entries[at].path.substr(base.size());
    const std::size_t slash = rest.find('/');
    if (slash == 0) return false;
    if (slash == std::string_view::npos) {
      const int n = std::snprintf(mode_text, sizeof mode_text, "%o ", entries[at].mode);
      content.append(mode_text, static_cast<std::size_t>(n));
      content += rest;
      content += '\0';
      content.append(reinterpret_cast<const char*>(entries[at].id), 20);
      ++at;
      continue;
    }
    const std::string_view folder = rest.substr(0, slash);
    const std::string inner = std::string(entries[at].path.substr(0, base.size() + slash + 1));
    Id sub{};
    if (!tree_write(entries, at, inner, objects, sub)) return false;
    content += "40000 ";
    content += folder;
    content += '\0';
    content.append(reinterpret_cast<const char*>(sub.data()), sub.size());
  }
  return object_write(objects, "tree", content, id);
}

}  // namespace

std::array<std::uint8_t, 20> git_sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  std::string tail(data.substr(data.size() - data.size() % 64));
  tail += '\x80';
  while (tail.size() % 64 != 56) tail += '\0';
  for (int i = 7; i >= 0; --i) tail += static_cast<char>((bits >> (8 * i)) & 0xFF);
  const auto block = [&h](const unsigned char* b) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = be32(b + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b1 = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) f = (b1 & c) | (~b1 & d), k = 0x5A827999u;
      else if (i < 40) f = b1 ^ c ^ d, k = 0x6ED9EBA1u;
      else if (i < 60) f = (b1 & c) | (b1 & d) | (c & d), k = 0x8F1BBCDCu;
      else f = b1 ^ c ^ d, k = 0xCA62C1D6u;
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rotl(b1, 30), b1 = a, a = t;
    }
    h[0] += a, h[1] += b1, h[2] += c, h[3] += d, h[4] += e;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (std::size_t at = 0; at + 64 <= data.size(); at += 64) block(p + at);
  for (std::size_t at = 0; at < tail.size(); at += 64) block(reinterpret_cast<const unsigned char*>(tail.data()) + at);
  Id out{};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  return out;
}

std::string git_loose_object_bytes(std::string_view kind, std::string_view content) {
  std::string raw = std::string(kind) + " " + std::to_string(content.size()) + '\0';
  raw += content;
  std::string out = "\x78\x01";  // deflate, a 32 KiB window, no dictionary
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    const bool last = at + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);  // a stored block, the last one or not
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  std::uint32_t a = 1, b = 0;  // Adler-32 of the uncompressed bytes
  for (const char c : raw) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = (b << 16) | a;
  for (int i = 3; i >= 0; --i) out += static_cast<char>((adler >> (8 * i)) & 0xFF);
  return out;
}

std::optional<std::string> index_tree_write(const fs::path& index, const fs::path& objects) {
  // A store whose objects are named by another hash (or any extension git knows
  // and this reader doesn't) is left to git.
  auto config = files::read_file_if_exists(objects.parent_path() / "config");
  if (!config || !*config) return std::nullopt;
  for (char c : **config)
    if (c == '\0') return std::nullopt;
  std::string lower = **config;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("[extensions") != std::string::npos || lower.find("objectformat") != std::string::npos)
    return std::nullopt;
  auto bytes = files::read_file_if_exists(index);
  std::vector<Entry> entries;
  if (bytes && *bytes) {
    auto read = index_entries(**bytes);
    if (!read) return std::nullopt;
    entries = std::move(*read);
  } else if (!bytes) {
    return std::nullopt;
  }
  std::size_t at = 0;
  Id id{};
  if (!tree_write(entries, at, "", objects, id) || at != entries.size()) return std::nullopt;
  return hex_encode(std::span<const std::uint8_t>(id));
}

}  // namespace tovrin::agent
