// A streamed chunk's JSON read into a tree of slices of its own text, and
// written back compact with every object's keys in byte order: the same bytes
// as the strict parse and the compact writer give for the texts it takes,
// without a document, and without an allocation per value once its vectors
// have grown to a chunk's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::app::proxy {

class ChunkTree {
 public:
  using NodeId = std::uint32_t;
  static constexpr NodeId kNone = UINT32_MAX;
  /// Containers nested deeper than this are left to the document's path.
  static constexpr unsigned kDepth = 64;

  enum class Kind : std::uint8_t { literal, integer, string, array, object };

  /// Reads `text` in place of the tree held. False for anything the strict
  /// parse refuses, and for what this reader doesn't write back as the compact
  /// writer would: a fraction or an exponent, an integer past 64 bits, nesting
  /// past kDepth, a byte order mark; the caller takes the document's path for
  /// those. `text` must outlive every later call.
  bool read(std::string_view text);

  static NodeId root() { return 0; }
  Kind kind(NodeId n) const { return nodes_[n].kind; }
  /// The value at `key` of object `n`; kNone when `n` is no object or has no such key.
  NodeId member(NodeId n, std::string_view key) const;
  /// The number of items of array `n` (0 for anything else), and its item `i`.
  std::size_t items(NodeId n) const { return nodes_[n].kind == Kind::array ? nodes_[n].count : 0; }
  NodeId item(NodeId n, std::size_t i) const { return links_[nodes_[n].first + i].value; }
  /// String `n`'s text, its escapes decoded (not a replacement's).
  std::string_view text(NodeId n) const;
  /// Integer `n` as the document holds it: its value when it isn't negative
  /// ("-0" is 0), nothing when it is.
  std::optional<std::uint64_t> unsigned_value(NodeId n) const;
  /// String `n` is written as `text` from now on.
  void replace(NodeId n, std::string text);

  /// Appends the tree, compact, keys in byte order.
  void write(std::string& out) const;

 private:
  struct Node {
    Kind kind = Kind::literal;
    bool escaped = false;        // a string with escapes: its text is in decoded_
    std::uint32_t begin = 0;     // the value's text; a string's without its quotes
    std::uint32_t size = 0;
    std::uint32_t first = 0;     // a container's items in links_, or an escaped string's text in decoded_
    std::uint32_t count = 0;
    NodeId replaced = kNone;     // the string's replacement in replaced_
  };
  struct Link {
    NodeId key;  // kNone in an array
    NodeId value;
  };

  NodeId add(Kind kind, std::size_t begin, std::size_t size);
  char peek() const { return at_ < source_.size() ? source_[at_] : '\0'; }
  void skip_space();
  bool value(unsigned depth);
  bool object(unsigned depth);
  bool array(unsigned depth);
  bool close(NodeId container, std::size_t mark);
  bool string();
  bool escape();
  void decode(Node& node);
  bool number();
  bool literal(std::string_view word);
  char* write_node(NodeId n, char* p) const;

  std::string_view source_;
  std::size_t at_ = 0;
  std::vector<Node> nodes_;
  std::vector<Link> links_;
  std::vector<Link> open_;  // the items of the containers being read
  std::string decoded_;
  std::vector<std::string> replaced_;
};

/// Appends `text` as a JSON string the way the compact writer writes it:
/// quotes, backslash and control characters escaped, the rest as it is,
/// invalid UTF-8 as U+FFFD.
void write_chunk_string(std::string_view text, std::string& out);

}  // namespace tovrin::app::proxy
