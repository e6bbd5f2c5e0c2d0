// A node of a YAML document tree: a scalar, a mapping (ordered key/value
// pairs) or a sequence (ordered nodes), with its resolved tag, its style and
// its start position in the text it was read from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// A start position: line and column counted from 1 (columns in characters).
// Built nodes have 0, 0.
struct YamlMark {
  std::size_t line = 0;
  std::size_t column = 0;
};

// A value type: copying copies the whole subtree. Const use from several
// threads is safe; mutation needs the caller's exclusion. Trees built by the
// parser are at most a few hundred levels deep (see YamlParser.h), so the
// recursive copy, comparison and destruction stay within the stack.
// Anchors are not kept: an alias is read as a copy of the anchored node.
class YamlNode {
 public:
  enum class Kind { scalar, mapping, sequence };
  enum class ScalarStyle { plain, singleQuoted, doubleQuoted, literal, folded };
  enum class CollectionStyle { block, flow };

  using Mark = YamlMark;

  struct Pair;

  // A plain scalar with an empty text: the null scalar.
  YamlNode();

  // A plain scalar whose tag is resolved from `text` as the parser resolves
  // an untagged plain scalar ("1" is an int, "~" null, "yes" a bool).
  static YamlNode plainScalar(std::string text);
  // A scalar with the tag given in full (e.g. "tag:yaml.org,2002:str").
  static YamlNode scalar(std::string text, std::string tag,
                         ScalarStyle style = ScalarStyle::plain, Mark mark = {});
  // An empty block mapping tagged "tag:yaml.org,2002:map".
  static YamlNode emptyMapping();
  // An empty mapping or sequence with the given tag, style and position, to
  // be filled with appendPair / appendElement (which do not look for
  // repeated keys; the parser does).
  static YamlNode mapping(std::string tag, CollectionStyle style, Mark mark);
  static YamlNode sequence(std::string tag, CollectionStyle style, Mark mark);

  Kind kind() const { return kind_; }
  bool isScalar() const { return kind_ == Kind::scalar; }
  bool isMapping() const { return kind_ == Kind::mapping; }
  bool isSequence() const { return kind_ == Kind::sequence; }

  // The resolved tag: a plain untagged scalar's YAML 1.1 tag, "...:str" for
  // other untagged scalars and for the non-specific tag "!", "...:map" and
  // "...:seq" for untagged collections, otherwise the tag as written with
  // its handle expanded ("!!binary" -> "tag:yaml.org,2002:binary").
  const std::string& tag() const { return tag_; }
  // plain for collections.
  ScalarStyle scalarStyle() const { return scalarStyle_; }
  // block for scalars.
  CollectionStyle collectionStyle() const { return collectionStyle_; }
  Mark mark() const { return mark_; }

  // The scalar's text; nullptr for mappings and sequences. The pointer lives
  // as long as the node is neither changed nor destroyed.
  const std::string* text() const { return isScalar() ? &text_ : nullptr; }
  // True for a scalar whose resolved tag is null: a plain "", "~", "null",
  // "Null" or "NULL" (or one tagged "!!null"); a quoted "" is a string.
  bool isNull() const;

  // The value of the first pair whose key is a scalar with exactly `key` as
  // its text (whatever its tag or style); nullptr when there is none or this
  // is not a mapping.
  const YamlNode* lookup(std::string_view key) const;
  YamlNode* lookup(std::string_view key);

  // Pairs in document order; empty for scalars and sequences.
  const std::vector<Pair>& pairs() const { return pairs_; }
  // Elements in document order; empty for scalars and mappings.
  const std::vector<YamlNode>& elements() const { return elements_; }

  // Mapping only: replaces the value of the key `lookup(key)` finds, else
  // appends the pair (plain scalar `key`, value). Throws std::logic_error on
  // a scalar or sequence.
  void setValue(std::string_view key, YamlNode value);
  // Appends without looking for an existing key. Throws std::logic_error
  // unless this is a mapping.
  void appendPair(YamlNode key, YamlNode value);
  // Throws std::logic_error unless this is a sequence.
  void appendElement(YamlNode element);

  // Compares as data: kinds, tags, scalar texts, and pairs and elements in
  // order. Styles and positions are ignored. So a plain 1 (int) differs from
  // a quoted "1" (str), and {a: 1, b: 2} differs from {b: 2, a: 1}.
  bool equalsAsData(const YamlNode& other) const;
  friend bool operator==(const YamlNode& a, const YamlNode& b) {
    return a.equalsAsData(b);
  }

 private:
  YamlNode(Kind kind, std::string tag, Mark mark);

  Kind kind_ = Kind::scalar;
  ScalarStyle scalarStyle_ = ScalarStyle::plain;
  CollectionStyle collectionStyle_ = CollectionStyle::block;
  Mark mark_;
  std::string tag_;
  std::string text_;
  std::vector<Pair> pairs_;
  std::vector<YamlNode> elements_;
};

struct YamlNode::Pair {
  YamlNode key;
  YamlNode value;
};

}  // namespace vexo
