#include "yaml/YamlNode.h"

#include <stdexcept>
#include <utility>

#include "yaml/YamlTags.h"

namespace vexo {

YamlNode::YamlNode() : YamlNode(plainScalar({})) {}

YamlNode::YamlNode(Kind kind, std::string tag, Mark mark)
    : kind_(kind), mark_(mark), tag_(std::move(tag)) {}

YamlNode YamlNode::plainScalar(std::string text) {
  std::string tag(yamltag::resolvePlain(text));
  return scalar(std::move(text), std::move(tag));
}

YamlNode YamlNode::scalar(std::string text, std::string tag, ScalarStyle style,
                          Mark mark) {
  YamlNode node(Kind::scalar, std::move(tag), mark);
  node.text_ = std::move(text);
  node.scalarStyle_ = style;
  return node;
}

YamlNode YamlNode::emptyMapping() {
  return mapping(std::string(yamltag::kMap), CollectionStyle::block, {});
}

YamlNode YamlNode::mapping(std::string tag, CollectionStyle style, Mark mark) {
  YamlNode node(Kind::mapping, std::move(tag), mark);
  node.collectionStyle_ = style;
  return node;
}

YamlNode YamlNode::sequence(std::string tag, CollectionStyle style, Mark mark) {
  YamlNode node(Kind::sequence, std::move(tag), mark);
  node.collectionStyle_ = style;
  return node;
}

bool YamlNode::isNull() const {
  return isScalar() && tag_ == yamltag::kNull;
}

const YamlNode* YamlNode::lookup(std::string_view key) const {
  for (const Pair& pair : pairs_) {
    if (pair.key.isScalar() && pair.key.text_ == key) return &pair.value;
  }
  return nullptr;
}

YamlNode* YamlNode::lookup(std::string_view key) {
  return const_cast<YamlNode*>(std::as_const(*this).lookup(key));
}

void YamlNode::setValue(std::string_view key, YamlNode value) {
  if (!isMapping()) throw std::logic_error("YamlNode::setValue on a non-mapping");
  if (YamlNode* existing = lookup(key)) {
    *existing = std::move(value);
    return;
  }
  pairs_.push_back(Pair{plainScalar(std::string(key)), std::move(value)});
}

void YamlNode::appendPair(YamlNode key, YamlNode value) {
  if (!isMapping()) throw std::logic_error("YamlNode::appendPair on a non-mapping");
  pairs_.push_back(Pair{std::move(key), std::move(value)});
}

void YamlNode::appendElement(YamlNode element) {
  if (!isSequence()) throw std::logic_error("YamlNode::appendElement on a non-sequence");
  elements_.push_back(std::move(element));
}

bool YamlNode::equalsAsData(const YamlNode& other) const {
  if (kind_ != other.kind_ || tag_ != other.tag_) return false;
  switch (kind_) {
    case Kind::scalar:
      return text_ == other.text_;
    case Kind::mapping:
      if (pairs_.size() != other.pairs_.size()) return false;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (!pairs_[i].key.equalsAsData(other.pairs_[i].key) ||
            !pairs_[i].value.equalsAsData(other.pairs_[i].value)) {
          return false;
        }
      }
      return true;
    case Kind::sequence:
      if (elements_.size() != other.elements_.size()) return false;
      for (std::size_t i = 0; i < elements_.size(); ++i) {
        if (!elements_[i].equalsAsData(other.elements_[i])) return false;
      }
      return true;
  }
  return false;
}

}  // namespace vexo
