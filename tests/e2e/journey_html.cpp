/*
 * Turns an HTML page into a tree of nodes and lets tests search it by tag, class or predicate.
 * Parse scans the text once, keeping a stack of open elements whose top receives each new child,
 * and it accepts malformed markup instead of reporting errors. Text nodes, like the root, have an
 * empty tag, which is how the searches tell them from elements. The searches return plain pointers
 * into the tree, so the root from Parse must outlive them.
 */
#include "e2e/journey_html.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <sstream>

namespace tessary::e2e::html {

namespace {

// Elements that have no end tag. Parse must not leave them open, or everything after a <br> would
// become its child.
constexpr std::array<std::string_view, 14> kVoid = {
    "area", "base", "br", "col", "embed", "hr", "img", "input",
    "link", "meta", "source", "track", "wbr", "param"};

bool isVoid(std::string_view tag) {
  return std::find(kVoid.begin(), kVoid.end(), tag) != kVoid.end();
}

// Works byte by byte, so the result has the same length as the input; Parse uses offsets found in
// a lowered copy on the original. The cast is needed because tolower is undefined for negative
// char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Spreads the code point over one to four bytes, six bits in each byte after the first. U+00E9
// gives C3 A9: 0xE9 >> 6 is 3, added to C0, and the low six bits 0x29 are added to 80.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Makes a single pass, so decoded output is not decoded again: "&amp;lt;" becomes "&lt;" and not
// "<". An ampersand that starts no known reference is copied as it is, and the characters after it
// follow as plain text.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const auto semi = s.find(';', i);
    // Without a nearby semicolon this is a bare ampersand; the limit keeps a distant one from
    // being taken as the end of a reference.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "nbsp") {
      out += "\xC2\xA0";
    } else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      // stoul throws when there are no digits, as in "&#x;", or when the number is too large; the
      // text then stays as written.
      try {
        appendUTF8(out, static_cast<std::uint32_t>(
                            std::stoul(std::string(name.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10)));
      } catch (...) {
        out += '&';
        continue;
      }
    } else {
      out += '&';
      continue;
    }
    // Moves to the semicolon, which the loop's own increment then steps over.
    i = semi;
  }
  return out;
}

void collectText(const Node& n, std::string& out) {
  if (n.tag.empty()) {
    out += n.text;
    // The space keeps neighbouring elements apart, so "<td>a</td><td>b</td>" reads "a b" and not
    // "ab". Text() later reduces runs of spaces to one.
    out += ' ';
  }
  if (n.tag == "script" || n.tag == "style") {
    return;
  }
  for (const auto& c : n.children) {
    collectText(*c, out);
  }
}

// Visits the descendants of n in document order, without testing n itself. It also descends into
// matches, so nested matches are found too.
void collect(const Node& n,
             const std::function<bool(const Node&)>& match,
             std::vector<const Node*>& out) {
  for (const auto& c : n.children) {
    if (!c->tag.empty() && match(*c)) {
      out.push_back(c.get());
    }
    collect(*c, match, out);
  }
}

}  // namespace

// A missing attribute and an empty one both give "". Parse lower-cases attribute names, so name
// has to be in lower case.
std::string Node::Attr(std::string_view name) const {
  auto it = attrs.find(std::string(name));
  return it == attrs.end() ? std::string() : it->second;
}

// Compares whole words: with class="btn btn-primary", "btn" matches but "primary" does not.
bool Node::HasClass(std::string_view name) const {
  std::istringstream words(Attr("class"));
  std::string w;
  while (words >> w) {
    if (w == name) {
      return true;
    }
  }
  return false;
}

std::string Node::Text() const {
  std::string raw;
  collectText(*this, raw);
  std::string out;
  bool blank = false;
  for (char c : raw) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      // A blank is merely remembered and is written before the next visible character. Leading and
      // trailing blanks thus vanish: "  a \n b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out += ' ';
      blank = false;
    }
    out += c;
  }
  return out;
}

std::vector<const Node*> Node::All(const std::function<bool(const Node&)>& match) const {
  std::vector<const Node*> out;
  collect(*this, match, out);
  return out;
}

// An empty cls accepts any element with the tag. The tag is compared exactly, so it must be in
// lower case, as Parse stores it.
std::vector<const Node*> Node::All(std::string_view tag, std::string_view cls) const {
  return All([tag, cls](const Node& n) {
    return n.tag == tag && (cls.empty() || n.HasClass(cls));
  });
}

// Returns nullptr when nothing matches, so check it before use.
const Node* Node::First(std::string_view tag, std::string_view cls) const {
  auto all = All(tag, cls);
  return all.empty() ? nullptr : all.front();
}

std::unique_ptr<Node> Parse(std::string_view doc) {
  auto root = std::make_unique<Node>();
  // The raw pointers stay valid while the tree grows, because each node is its own heap object
  // held by unique_ptr. The root at index 0 is never popped, so open.back() always exists.
  std::vector<Node*> open{root.get()};
  auto addText = [&open](std::string_view raw) {
    if (raw.empty()) {
      return;
    }
    auto t = std::make_unique<Node>();
    t->text = decode(raw);
    open.back()->children.push_back(std::move(t));
  };

  std::size_t i = 0;
  while (i < doc.size()) {
    const auto lt = doc.find('<', i);
    if (lt == std::string_view::npos) {
      addText(doc.substr(i));
      break;
    }
    addText(doc.substr(i, lt - i));
    // Must come before the test for "<!" below, which would end a comment at the first ">" inside
    // it.
    if (doc.substr(lt).starts_with("<!--")) {
      const auto end = doc.find("-->", lt + 4);
      i = end == std::string_view::npos ? doc.size() : end + 3;
      continue;
    }
    if (lt + 1 < doc.size() && (doc[lt + 1] == '!' || doc[lt + 1] == '?')) {
      const auto end = doc.find('>', lt);
      i = end == std::string_view::npos ? doc.size() : end + 1;
      continue;
    }
    if (lt + 1 < doc.size() && doc[lt + 1] == '/') {
      const auto end = doc.find('>', lt);
      const std::string tag = lower(doc.substr(lt + 2, (end == std::string_view::npos ? doc.size() : end) - lt - 2));
      // Close up to the matching element; a stray end tag is ignored.
      for (std::size_t k = open.size(); k-- > 1;) {
        if (open[k]->tag == tag) {
          // Also closes elements left open inside: with div, p and b open, "</div>" removes all
          // three.
          open.resize(k);
          break;
        }
      }
      i = end == std::string_view::npos ? doc.size() : end + 1;
      continue;
    }
    // A start tag: name, then attributes up to ">" (quotes respected).
    std::size_t p = lt + 1;
    const std::size_t name_start = p;
    while (p < doc.size() && std::isalnum(static_cast<unsigned char>(doc[p])) != 0) {
      ++p;
    }
    // No name follows, as in "a < b", so the character is ordinary text.
    if (p == name_start) {
      addText("<");
      i = lt + 1;
      continue;
    }
    auto el = std::make_unique<Node>();
    el->tag = lower(doc.substr(name_start, p - name_start));
    bool self_closing = false;
    while (p < doc.size() && doc[p] != '>') {
      if (std::isspace(static_cast<unsigned char>(doc[p])) != 0) {
        ++p;
        continue;
      }
      if (doc[p] == '/') {
        self_closing = true;
        ++p;
        continue;
      }
      const std::size_t an = p;
      while (p < doc.size() && doc[p] != '=' && doc[p] != '>' && doc[p] != '/' &&
             std::isspace(static_cast<unsigned char>(doc[p])) == 0) {
        ++p;
      }
      std::string name = lower(doc.substr(an, p - an));
      std::string value;
      if (p < doc.size() && doc[p] == '=') {
        ++p;
        if (p < doc.size() && (doc[p] == '"' || doc[p] == '\'')) {
          const char q = doc[p];
          // Looking for the matching quote lets a value contain ">" or "/" without ending the tag.
          // With no closing quote, the value runs to the end of the page.
          const auto close = doc.find(q, p + 1);
          const auto stop = close == std::string_view::npos ? doc.size() : close;
          value = decode(doc.substr(p + 1, stop - p - 1));
          p = stop == doc.size() ? stop : stop + 1;
        } else {
          const std::size_t vs = p;
          // A slash belongs to an unquoted value, so <a href=/x/> has the value "/x/" and is not
          // self-closing.
          while (p < doc.size() && doc[p] != '>' &&
                 std::isspace(static_cast<unsigned char>(doc[p])) == 0) {
            ++p;
          }
          value = decode(doc.substr(vs, p - vs));
        }
      }
      // Only a slash after the last attribute counts, so an earlier stray one is forgotten here.
      self_closing = false;
      el->attrs.emplace(std::move(name), std::move(value));
    }
    i = p < doc.size() ? p + 1 : doc.size();
    // Taken before the move below, which leaves el empty.
    Node* raw = el.get();
    open.back()->children.push_back(std::move(el));
    // Script and style content is not markup: a "<" in it must not open an element, and references
    // are not decoded. It is kept as a single text node, which Text() leaves out.
    if (raw->tag == "script" || raw->tag == "style") {
      // Raw text up to the end tag.
      const auto end = lower(doc.substr(i)).find("</" + raw->tag);
      const auto stop = end == std::string::npos ? doc.size() : i + end;
      auto t = std::make_unique<Node>();
      t->text = std::string(doc.substr(i, stop - i));
      raw->children.push_back(std::move(t));
      const auto gt = doc.find('>', stop);
      i = gt == std::string_view::npos ? doc.size() : gt + 1;
      continue;
    }
    if (!isVoid(raw->tag) && !self_closing) {
      open.push_back(raw);
    }
  }
  return root;
}

}  // namespace tessary::e2e::html
