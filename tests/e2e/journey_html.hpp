#pragma once

// A forgiving HTML reader for end-to-end checks: elements with their attributes and children,
// text with the common character references decoded. Enough to find a page's headings, links and
// forms by tag, class and attribute; not a conforming parser.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::e2e::html {

struct Node {
  std::string tag;  ///< lower case; empty for a text node
  std::map<std::string, std::string> attrs;
  std::string text;  ///< a text node's decoded text
  std::vector<std::unique_ptr<Node>> children;

  [[nodiscard]] bool Has(std::string_view name) const { return attrs.contains(std::string(name)); }
  /// The attribute's value, "" when absent.
  [[nodiscard]] std::string Attr(std::string_view name) const;
  /// True when the class attribute lists `name` as one of its words.
  [[nodiscard]] bool HasClass(std::string_view name) const;
  /// All text below this node, white space runs collapsed to one blank and trimmed.
  [[nodiscard]] std::string Text() const;

  /// Every element below this node (document order) for which `match` holds.
  [[nodiscard]] std::vector<const Node*> All(const std::function<bool(const Node&)>& match) const;
  /// Elements by tag, optionally with a class.
  [[nodiscard]] std::vector<const Node*> All(std::string_view tag, std::string_view cls = {}) const;
  /// The first of All(tag, cls), or nullptr.
  [[nodiscard]] const Node* First(std::string_view tag, std::string_view cls = {}) const;
};

/// Parses a whole document; the result is a root node without a tag.
[[nodiscard]] std::unique_ptr<Node> Parse(std::string_view document);

}  // namespace tessary::e2e::html
