#pragma once

// A small HTML reader for the render tests: enough of HTML to read back what the components
// write (elements, double-quoted and bare attributes, void elements, text, the five entities the
// writer produces). Malformed markup (an unclosed or stray end tag, an unquoted or unterminated
// attribute) makes Parse fail, so a broken page cannot pass a test by accident.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::testdom {

struct Node {
  std::string tag;  // empty for a text node
  std::vector<std::pair<std::string, std::optional<std::string>>> attrs;  // nullopt: bare
  std::string text;                                                     // text nodes only
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;

  [[nodiscard]] bool Has(std::string_view name) const {
    for (const auto& [n, v] : attrs)
      if (n == name)
        return true;
    return false;
  }
  /// The attribute's value; "" for a bare or missing one (use Has to tell them apart).
  [[nodiscard]] std::string Attr(std::string_view name) const {
    for (const auto& [n, v] : attrs)
      if (n == name)
        return v.value_or("");
    return "";
  }
  [[nodiscard]] bool IsBare(std::string_view name) const {
    for (const auto& [n, v] : attrs)
      if (n == name)
        return !v.has_value();
    return false;
  }
  [[nodiscard]] bool HasClass(std::string_view cls) const {
    const std::string all = Attr("class");
    std::size_t i = 0;
    while (i < all.size()) {
      const auto j = all.find(' ', i);
      const auto word = std::string_view(all).substr(i, j == std::string::npos ? j : j - i);
      if (word == cls)
        return true;
      if (j == std::string::npos)
        break;
      i = j + 1;
    }
    return false;
  }
  /// The text of this node and everything below it, entities decoded.
  [[nodiscard]] std::string Text() const {
    if (tag.empty())
      return text;
    std::string out;
    for (const auto& c : children)
      out += c->Text();
    return out;
  }
  /// Element children only.
  [[nodiscard]] std::vector<const Node*> Elements() const {
    std::vector<const Node*> out;
    for (const auto& c : children)
      if (!c->tag.empty())
        out.push_back(c.get());
    return out;
  }
  /// Every element below this one (document order) for which `pred` holds.
  [[nodiscard]] std::vector<const Node*> FindAll(
      const std::function<bool(const Node&)>& pred) const {
    std::vector<const Node*> out;
    collect(pred, out);
    return out;
  }
  [[nodiscard]] std::vector<const Node*> ByTag(std::string_view t) const {
    return FindAll([t](const Node& n) { return n.tag == t; });
  }
  [[nodiscard]] std::vector<const Node*> ByClass(std::string_view c) const {
    return FindAll([c](const Node& n) { return n.HasClass(c); });
  }
  [[nodiscard]] const Node* ByID(std::string_view id) const {
    const auto all = FindAll([id](const Node& n) { return n.Attr("id") == id; });
    return all.empty() ? nullptr : all.front();
  }
  /// The one element matching `pred`; throws when there is none or more than one.
  [[nodiscard]] const Node& One(const std::function<bool(const Node&)>& pred,
                                std::string_view what) const {
    const auto all = FindAll(pred);
    if (all.size() != 1)
      throw std::runtime_error("expected one " + std::string(what) + ", found " +
                               std::to_string(all.size()));
    return *all.front();
  }
  [[nodiscard]] const Node& OneClass(std::string_view c) const {
    return One([c](const Node& n) { return n.HasClass(c); }, c);
  }
  [[nodiscard]] const Node& OneTag(std::string_view t) const {
    return One([t](const Node& n) { return n.tag == t; }, t);
  }

 private:
  void collect(const std::function<bool(const Node&)>& pred,
               std::vector<const Node*>& out) const {
    for (const auto& c : children) {
      if (c->tag.empty())
        continue;
      if (pred(*c))
        out.push_back(c.get());
      c->collect(pred, out);
    }
  }
};

/// Decodes the five entities of the writer; any other "&" sequence is an error.
inline std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const auto end = s.find(';', i);
    if (end == std::string_view::npos)
      throw std::runtime_error("bare & in text");
    const auto e = s.substr(i, end - i + 1);
    if (e == "&amp;")
      out.push_back('&');
    else if (e == "&lt;")
      out.push_back('<');
    else if (e == "&gt;")
      out.push_back('>');
    else if (e == "&#39;")
      out.push_back('\'');
    else if (e == "&#34;")
      out.push_back('"');
    else
      throw std::runtime_error("unknown entity " + std::string(e));
    i = end;
  }
  return out;
}

inline bool isVoid(std::string_view tag) {
  return tag == "meta" || tag == "link" || tag == "input" || tag == "img" || tag == "br" ||
         tag == "hr";
}

/// Parses a document (or fragment) into a root node whose children are the top-level nodes.
inline std::unique_ptr<Node> Parse(std::string_view html) {
  auto root = std::make_unique<Node>();
  root->tag = "#root";
  Node* cur = root.get();
  std::size_t i = 0;
  auto addText = [&](std::string_view t) {
    if (t.empty())
      return;
    auto n = std::make_unique<Node>();
    n->text = Decode(t);
    n->parent = cur;
    cur->children.push_back(std::move(n));
  };
  while (i < html.size()) {
    const auto lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      addText(html.substr(i));
      break;
    }
    addText(html.substr(i, lt - i));
    if (html.substr(lt, 2) == "<!") {
      const auto gt = html.find('>', lt);
      if (gt == std::string_view::npos)
        throw std::runtime_error("unterminated declaration");
      i = gt + 1;
      continue;
    }
    if (html.substr(lt, 2) == "</") {
      const auto gt = html.find('>', lt);
      if (gt == std::string_view::npos)
        throw std::runtime_error("unterminated end tag");
      const auto name = html.substr(lt + 2, gt - lt - 2);
      if (cur->tag != name)
        throw std::runtime_error("end tag </" + std::string(name) + "> closes <" + cur->tag +
                                 ">");
      cur = cur->parent;
      i = gt + 1;
      continue;
    }
    // Start tag: name, then attributes up to ">".
    std::size_t p = lt + 1;
    std::size_t q = p;
    while (q < html.size() && html[q] != ' ' && html[q] != '>')
      ++q;
    auto el = std::make_unique<Node>();
    el->tag = std::string(html.substr(p, q - p));
    el->parent = cur;
    p = q;
    for (;;) {
      while (p < html.size() && html[p] == ' ')
        ++p;
      if (p >= html.size())
        throw std::runtime_error("unterminated start tag");
      if (html[p] == '>') {
        ++p;
        break;
      }
      std::size_t e = p;
      while (e < html.size() && html[e] != '=' && html[e] != ' ' && html[e] != '>')
        ++e;
      std::string name(html.substr(p, e - p));
      if (e < html.size() && html[e] == '=') {
        if (e + 1 >= html.size() || html[e + 1] != '"')
          throw std::runtime_error("unquoted attribute " + name);
        const auto close = html.find('"', e + 2);
        if (close == std::string_view::npos)
          throw std::runtime_error("unterminated attribute " + name);
        el->attrs.emplace_back(name, Decode(html.substr(e + 2, close - e - 2)));
        p = close + 1;
      } else {
        el->attrs.emplace_back(name, std::nullopt);
        p = e;
      }
    }
    i = p;
    Node* raw = el.get();
    cur->children.push_back(std::move(el));
    if (!isVoid(raw->tag))
      cur = raw;
  }
  if (cur != root.get())
    throw std::runtime_error("unclosed <" + cur->tag + ">");
  return root;
}

}  // namespace tessary::testdom
