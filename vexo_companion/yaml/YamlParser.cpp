#include "yaml/YamlParser.h"

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "yaml/YamlError.h"
#include "yaml/YamlTags.h"

namespace vexo {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kMaxKeyTextInMessage = 64;
// The copy budget: a floor for small texts plus a share per byte, within
// kYamlMaxCopiedNodes.
constexpr std::size_t kCopyBudgetFloor = 10'000;
constexpr std::size_t kCopyBudgetPerByte = 16;

// Owns a libyaml parser reading `text`, which must outlive it.
class LibYamlParser {
 public:
  explicit LibYamlParser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    // libyaml asserts a non-null input, which an empty view may not have.
    const char* data = text.empty() ? "" : text.data();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data),
                                 text.size());
  }
  ~LibYamlParser() { yaml_parser_delete(&parser_); }
  LibYamlParser(const LibYamlParser&) = delete;
  LibYamlParser& operator=(const LibYamlParser&) = delete;

  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

// Owns one parsed event.
class Event {
 public:
  Event() { std::memset(&event_, 0, sizeof event_); }
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_;
};

YamlNode::Mark markOf(const yaml_mark_t& mark) {
  return {mark.line + 1, mark.column + 1};
}

// libyaml gives a reader error (bad UTF-8, control character) as a byte
// offset; count lines and characters up to it the way its scanner does.
YamlNode::Mark markAtOffset(std::string_view text, std::size_t offset) {
  YamlNode::Mark mark{1, 1};
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset;) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::string_view rest = text.substr(i);
    std::size_t width = 1;
    bool lineBreak = false;
    if (rest.starts_with("\r\n")) {
      width = 2;
      lineBreak = true;
    } else if (byte == '\n' || byte == '\r') {
      lineBreak = true;
    } else if (rest.starts_with("\xC2\x85")) {
      width = 2;
      lineBreak = true;
    } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      width = 3;
      lineBreak = true;
    } else if (byte >= 0xC0) {
      // Lead byte: step over its continuation bytes as one character.
      while (i + width < text.size() && width < 4 &&
             (static_cast<unsigned char>(text[i + width]) & 0xC0) == 0x80) {
        ++width;
      }
    }
    if (lineBreak) {
      ++mark.line;
      mark.column = 1;
    } else {
      ++mark.column;
    }
    i += width;
  }
  return mark;
}

[[noreturn]] void throwParserError(const yaml_parser_t& parser, std::string_view text) {
  if (parser.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
  std::string problem = parser.problem ? parser.problem : "malformed YAML";
  if (parser.error == YAML_READER_ERROR) {
    if (parser.problem_value != -1) {
      char value[16];
      std::snprintf(value, sizeof value, " (#x%X)", static_cast<unsigned>(parser.problem_value));
      problem += value;
    }
    YamlNode::Mark mark = markAtOffset(text, parser.problem_offset);
    throw YamlError(std::move(problem), mark.line, mark.column);
  }
  if (parser.context) {
    problem += ' ';
    problem += parser.context;
  }
  YamlNode::Mark mark = markOf(parser.problem_mark);
  throw YamlError(std::move(problem), mark.line, mark.column);
}

[[noreturn]] void throwAt(std::string problem, YamlNode::Mark mark) {
  throw YamlError(std::move(problem), mark.line, mark.column);
}

// A key's text for a message: at most kMaxKeyTextInMessage bytes, cut at a
// character boundary.
std::string quotedKey(const std::string& text) {
  if (text.size() <= kMaxKeyTextInMessage) return '"' + text + '"';
  std::size_t end = kMaxKeyTextInMessage;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return '"' + text.substr(0, end) + "...\"";
}

std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Agrees with YamlNode::equalsAsData: equal trees hash alike. Depth is
// bounded by kYamlMaxDepth.
std::size_t hashAsData(const YamlNode& node) {
  std::size_t seed = combine(static_cast<std::size_t>(node.kind()),
                             std::hash<std::string>{}(node.tag()));
  if (const std::string* text = node.text()) {
    return combine(seed, std::hash<std::string>{}(*text));
  }
  for (const YamlNode::Pair& pair : node.pairs()) {
    seed = combine(combine(seed, hashAsData(pair.key)), hashAsData(pair.value));
  }
  for (const YamlNode& element : node.elements()) {
    seed = combine(seed, hashAsData(element));
  }
  return seed;
}

// A node with its size, for the copy budget, and its collection depth (0 for
// a scalar), for the depth cap.
struct Built {
  YamlNode node;
  std::size_t count = 1;
  std::size_t depth = 0;
};

// An open collection.
struct Frame {
  Built built;
  std::string anchor;
  std::optional<YamlNode> pendingKey;
  // Hash of each key as data -> index of its pair, to find repeats without
  // comparing every pair of keys.
  std::unordered_multimap<std::size_t, std::size_t> keys;
};

// Builds the tree from libyaml's events with an explicit stack, so nesting
// costs heap, not call stack.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t copyBudget) : copyBudget_(copyBudget) {}

  // Feeds one event of the document's content.
  void feed(const yaml_event_t& event) {
    YamlNode::Mark mark = markOf(event.start_mark);
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        complete(scalarNode(event, mark), anchorOf(event.data.scalar.anchor), mark);
        break;
      case YAML_ALIAS_EVENT:
        attach(aliasCopy(reinterpret_cast<const char*>(event.data.alias.anchor), mark));
        break;
      case YAML_SEQUENCE_START_EVENT:
        open(YamlNode::sequence(
                 collectionTag(event.data.sequence_start.tag, yamltag::kSeq),
                 event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                     ? YamlNode::CollectionStyle::flow
                     : YamlNode::CollectionStyle::block,
                 mark),
             anchorOf(event.data.sequence_start.anchor), mark);
        break;
      case YAML_MAPPING_START_EVENT:
        open(YamlNode::mapping(
                 collectionTag(event.data.mapping_start.tag, yamltag::kMap),
                 event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                     ? YamlNode::CollectionStyle::flow
                     : YamlNode::CollectionStyle::block,
                 mark),
             anchorOf(event.data.mapping_start.anchor), mark);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        YamlNode::Mark start = frame.built.node.mark();
        complete(std::move(frame.built), std::move(frame.anchor), start);
        break;
      }
      default:
        break;
    }
  }

  // The root, once the document's content is complete.
  std::optional<YamlNode> takeRoot() { return std::move(root_); }

 private:
  static std::string anchorOf(const yaml_char_t* anchor) {
    return anchor ? reinterpret_cast<const char*>(anchor) : std::string();
  }

  // An absent tag or the non-specific "!" leaves the default tag.
  static std::string collectionTag(const yaml_char_t* tag, std::string_view fallback) {
    if (!tag || std::strcmp(reinterpret_cast<const char*>(tag), "!") == 0) {
      return std::string(fallback);
    }
    return reinterpret_cast<const char*>(tag);
  }

  static Built scalarNode(const yaml_event_t& event, YamlNode::Mark mark) {
    const auto& data = event.data.scalar;
    std::string text(reinterpret_cast<const char*>(data.value), data.length);
    YamlNode::ScalarStyle style = YamlNode::ScalarStyle::plain;
    switch (data.style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE: style = YamlNode::ScalarStyle::singleQuoted; break;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE: style = YamlNode::ScalarStyle::doubleQuoted; break;
      case YAML_LITERAL_SCALAR_STYLE: style = YamlNode::ScalarStyle::literal; break;
      case YAML_FOLDED_SCALAR_STYLE: style = YamlNode::ScalarStyle::folded; break;
      default: break;
    }
    std::string tag;
    if (data.tag && std::strcmp(reinterpret_cast<const char*>(data.tag), "!") != 0) {
      tag = reinterpret_cast<const char*>(data.tag);
    } else if (!data.tag && style == YamlNode::ScalarStyle::plain) {
      tag = yamltag::resolvePlain(text);
    } else {
      tag = yamltag::kStr;  // quoted, block, or "!": never resolved by content
    }
    return {YamlNode::scalar(std::move(text), std::move(tag), style, mark), 1, 0};
  }

  void open(YamlNode node, std::string anchor, YamlNode::Mark mark) {
    if (stack_.size() >= kYamlMaxDepth) {
      throwAt("nesting deeper than " + std::to_string(kYamlMaxDepth) + " levels", mark);
    }
    stack_.push_back(Frame{Built{std::move(node), 1, 1}, std::move(anchor), {}, {}});
  }

  void complete(Built built, std::string anchor, YamlNode::Mark mark) {
    if (!anchor.empty()) {
      spend(built.count, mark);
      anchors_.insert_or_assign(std::move(anchor), built);
    }
    attach(std::move(built));
  }

  Built aliasCopy(const char* name, YamlNode::Mark mark) {
    for (const Frame& frame : stack_) {
      if (frame.anchor == name) {
        throwAt("found recursive alias \"" + std::string(name) + "\"", mark);
      }
    }
    auto found = anchors_.find(name);
    if (found == anchors_.end()) {
      throwAt("found undefined alias \"" + std::string(name) + "\"", mark);
    }
    const Built& anchored = found->second;
    if (stack_.size() + anchored.depth > kYamlMaxDepth) {
      throwAt("alias \"" + std::string(name) + "\" nests deeper than " +
                  std::to_string(kYamlMaxDepth) + " levels",
              mark);
    }
    spend(anchored.count, mark);
    return anchored;
  }

  void spend(std::size_t count, YamlNode::Mark mark) {
    if (count > copyBudget_) {
      throwAt("anchors and aliases expand to too many nodes", mark);
    }
    copyBudget_ -= count;
  }

  void attach(Built built) {
    if (stack_.empty()) {
      root_ = std::move(built.node);
      return;
    }
    Frame& parent = stack_.back();
    parent.built.count += built.count;
    parent.built.depth = std::max(parent.built.depth, built.depth + 1);
    YamlNode& collection = parent.built.node;
    if (collection.isSequence()) {
      collection.appendElement(std::move(built.node));
    } else if (!parent.pendingKey) {
      checkNewKey(parent, built.node);
      parent.pendingKey = std::move(built.node);
    } else {
      collection.appendPair(std::move(*parent.pendingKey), std::move(built.node));
      parent.pendingKey.reset();
    }
  }

  // Records `key` as the key of the next pair, or throws when the mapping
  // already has an equal key.
  static void checkNewKey(Frame& mapping, const YamlNode& key) {
    std::size_t hash = hashAsData(key);
    const auto& pairs = mapping.built.node.pairs();
    auto [begin, end] = mapping.keys.equal_range(hash);
    for (auto it = begin; it != end; ++it) {
      if (pairs[it->second].key.equalsAsData(key)) {
        const std::string* text = key.text();
        throwAt(text ? "duplicate key " + quotedKey(*text) : std::string("duplicate key"),
                key.mark());
      }
    }
    mapping.keys.emplace(hash, pairs.size());
  }

  std::size_t copyBudget_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Built> anchors_;
  std::optional<YamlNode> root_;
};

}  // namespace

std::optional<YamlNode> parseYAML(std::string_view utf8) {
  // libyaml skips a byte-order mark only when it guesses the encoding, and
  // would count it as a column otherwise; the encoding is fixed to UTF-8.
  if (utf8.starts_with(kByteOrderMark)) utf8.remove_prefix(kByteOrderMark.size());

  LibYamlParser parser(utf8);
  auto next = [&](Event& event) {
    if (!yaml_parser_parse(parser.get(), event.get())) throwParserError(*parser.get(), utf8);
  };

  TreeBuilder builder(
      std::min(kYamlMaxCopiedNodes, kCopyBudgetFloor + kCopyBudgetPerByte * utf8.size()));
  std::optional<YamlNode> root;
  bool rootDone = false;
  for (;;) {
    Event event;
    next(event);
    switch (event->type) {
      case YAML_STREAM_END_EVENT:
        return root;
      case YAML_DOCUMENT_START_EVENT:
        if (rootDone) {
          throwAt("expected a single document in the stream, but found another document",
                  markOf(event->start_mark));
        }
        break;
      case YAML_DOCUMENT_END_EVENT:
        root = builder.takeRoot();
        rootDone = true;
        break;
      default:
        builder.feed(*event);
        break;
    }
  }
}

}  // namespace vexo
