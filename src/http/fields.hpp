#pragma once

// The status or request line and header fields of a message: a request as the parser read it,
// a response as handlers build it. The fields live in one buffer with a small index, looked up
// by a scan: a message has a handful of fields, set or parsed once and read a few times, so a
// tree node and a case-insensitive insert per field (Beast's basic_fields) cost more than
// everything else the head needs. The interface is the part of Beast's that handlers use. A
// built response keeps Beast's order: fields go out in the order they were added, except that a
// field whose name is already there joins the last one of that name. Unlike Beast's, a view
// taken from the fields is valid only until the next change to them (the buffer may move); a
// change may itself be given such a view.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>  // Beast's string_view prints itself
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/container/small_vector.hpp>

#include "common/text.hpp"

namespace tessary::http {

/// A field name the code spells, looked up among the names Beast knows once instead of on each
/// use: `static const FieldName kRequestID("X-Request-Id");`. The text must outlive it.
class FieldName {
 public:
  explicit FieldName(std::string_view name)
      : id_(boost::beast::http::string_to_field(name)), name_(name) {}
  [[nodiscard]] boost::beast::http::field id() const { return id_; }
  [[nodiscard]] std::string_view name() const { return name_; }

 private:
  boost::beast::http::field id_;
  std::string_view name_;
};

class Fields {
 public:
  /// One field, as Beast's field iterators present it.
  class Field {
   public:
    Field(boost::beast::http::field id, std::string_view name, std::string_view value)
        : id_(id), name_(name), value_(value) {}
    [[nodiscard]] boost::beast::http::field name() const { return id_; }
    [[nodiscard]] std::string_view name_string() const { return name_; }
    [[nodiscard]] std::string_view value() const { return value_; }

   private:
    boost::beast::http::field id_;
    std::string_view name_;
    std::string_view value_;
  };

  class const_iterator {
   public:
    struct Arrow {
      Field field;
      const Field* operator->() const { return &field; }
    };
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = Arrow;
    using reference = Field;
    const_iterator(const Fields* fields, std::size_t i) : fields_(fields), i_(i) {}
    Field operator*() const { return fields_->at(i_); }
    Arrow operator->() const { return {fields_->at(i_)}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    friend class Fields;
    const Fields* fields_;
    std::size_t i_;
  };
  using iterator = const_iterator;

  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, entries_.size()}; }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

  /// Adds a field, after the last one of the same name if there is one. A known name is written
  /// in its usual form ("Content-Type").
  void insert(boost::beast::http::field name, std::string_view value);
  void insert(std::string_view name, std::string_view value);
  /// For a field whose name was already looked up (`name` is field::unknown for others).
  void insert(boost::beast::http::field name, std::string_view name_string, std::string_view value);
  /// Adds a field last, whatever its name: a parsed message keeps the order it came in.
  void append(boost::beast::http::field name, std::string_view name_string, std::string_view value);
  /// Inserts each field of `from` for which keep(field) is true, in order, as insert() would,
  /// with one copy of `from`'s texts instead of one per field. `from` is another object.
  template <typename Keep>
  void insertAll(const Fields& from, Keep&& keep) {
    boost::container::small_vector<Entry, 16> kept;
    for (const Entry& e : from.entries_) {
      if (keep(from.field(e)))
        kept.push_back(e);
    }
    insertEntries(kept.data(), kept.size(), adopt(from));
  }
  /// Replaces every field of that name with one, added last.
  void set(boost::beast::http::field name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void set(const FieldName& name, std::string_view value);
  /// Removes every field of that name; the number removed.
  std::size_t erase(boost::beast::http::field name);
  std::size_t erase(std::string_view name);

  /// The first field of that name (names compare without case), or end().
  [[nodiscard]] const_iterator find(boost::beast::http::field name) const;
  [[nodiscard]] const_iterator find(std::string_view name) const;
  [[nodiscard]] const_iterator find(const FieldName& name) const {
    return {this, next(name.id(), name.name(), 0)};
  }
  [[nodiscard]] std::size_t count(boost::beast::http::field name) const;
  [[nodiscard]] std::size_t count(std::string_view name) const;
  /// The values of every field of that name, in order.
  [[nodiscard]] boost::container::small_vector<std::string_view, 2> values(
      boost::beast::http::field name) const;
  /// The first value of that name, or empty.
  [[nodiscard]] std::string_view operator[](boost::beast::http::field name) const;
  [[nodiscard]] std::string_view operator[](std::string_view name) const;
  [[nodiscard]] std::string_view operator[](const FieldName& name) const {
    const auto it = find(name);
    return it == end() ? std::string_view() : (*it).value();
  }

  void clear();
  /// Gives the memory back too (to the next response on this thread when it is a usual size).
  void release();

 protected:
  // A text kept in the buffer: where it starts and how long it is.
  struct Slice {
    std::uint32_t at = 0;
    std::uint32_t len = 0;
  };
  // Stores `text` in the buffer; its offset. `text` may come from the buffer itself.
  std::uint32_t keep(std::string_view text);
  Slice keepSlice(std::string_view text) {
    return {keep(text), static_cast<std::uint32_t>(text.size())};
  }
  // Stores a name and then its value; the name's offset.
  std::uint32_t keepPair(std::string_view name, std::string_view value);
  [[nodiscard]] bool inside(std::string_view s) const;
  [[nodiscard]] std::string_view text(std::uint32_t at, std::uint32_t len) const {
    return {text_.data() + at, len};
  }
  [[nodiscard]] std::string_view text(Slice s) const { return text(s.at, s.len); }

 private:
  struct Entry {
    boost::beast::http::field id;
    std::uint32_t at;  // the name, then the value
    std::uint32_t name_len;
    std::uint32_t value_len;
  };
  [[nodiscard]] Field at(std::size_t i) const { return field(entries_[i]); }
  [[nodiscard]] Field field(const Entry& e) const {
    return {e.id, text(e.at, e.name_len), text(e.at + e.name_len, e.value_len)};
  }
  // Appends the texts of `from` to ours; where they start.
  std::uint32_t adopt(const Fields& from);
  // Inserts `n` entries of the fields adopted at `base`, each as insert() places a field.
  void insertEntries(const Entry* entries, std::size_t n, std::uint32_t base);
  // Where insert() puts a field of that name: after the last one of the name, else last.
  [[nodiscard]] std::size_t insertionPoint(boost::beast::http::field id,
                                           std::string_view name) const;
  // Whether `e` has that name: the same known field, or an unknown one of the same text
  // without regard to case.
  [[nodiscard]] bool named(const Entry& e,
                           boost::beast::http::field id,
                           std::string_view name) const;
  // Index of the first field named `name` (`id` its field, or unknown) at or after `from`.
  [[nodiscard]] std::size_t next(boost::beast::http::field id,
                                 std::string_view name,
                                 std::size_t from) const;
  std::size_t eraseAll(boost::beast::http::field id, std::string_view name);
  struct Spare;
  static std::vector<Spare>& spares();
  void takeRoom();

  std::string text_;
  std::vector<Entry> entries_;
};

/// Calls f(token) for each comma-separated, trimmed, non-empty token of one field value.
template <typename F>
void ForEachToken(std::string_view value, F&& f) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view token = text::TrimOWS(value.substr(0, comma));
    if (!token.empty())
      f(token);
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
}

/// The same for every `name` field, in order.
template <typename F>
void ForEachToken(const Fields& fields, boost::beast::http::field name, F&& f) {
  for (std::string_view value : fields.values(name))
    ForEachToken(value, f);
}

/// True when the tokens of one field value, or of the `name` fields, include `token` (case
/// insensitive).
[[nodiscard]] bool HasToken(std::string_view value, std::string_view token);
[[nodiscard]] bool HasToken(const Fields& fields,
                            boost::beast::http::field name,
                            std::string_view token);

/// A response's status line and fields.
class ResponseHeader : public Fields {
 public:
  [[nodiscard]] boost::beast::http::status result() const {
    return static_cast<boost::beast::http::status>(status_);
  }
  void result(boost::beast::http::status s) { status_ = static_cast<unsigned>(s); }
  void result(unsigned code) { status_ = code; }
  [[nodiscard]] unsigned result_int() const { return status_; }
  /// The reason phrase set, or empty (the writer then uses the status's usual one).
  [[nodiscard]] std::string_view reason() const { return text(reason_); }
  void reason(std::string_view r);
  [[nodiscard]] unsigned version() const { return version_; }
  void version(unsigned v) { version_ = v; }

  /// A status line as a parser read it, with no fields yet.
  void start(unsigned status, std::string_view reason, unsigned version);
  /// No fields (and no reason phrase, which shares their buffer).
  void clear();
  /// Back to a fresh 200 answer with no fields, keeping the memory.
  void reset();
  /// The same, giving the memory back.
  void release();

 private:
  unsigned status_ = 200;
  unsigned version_ = 11;
  Slice reason_;
};

/// A request's request line and fields.
class RequestHeader : public Fields {
 public:
  [[nodiscard]] boost::beast::http::verb method() const { return verb_; }
  /// Sets the method by its verb, written in its usual form.
  void method(boost::beast::http::verb v);
  /// The method as received ("GET", "PROPFIND").
  [[nodiscard]] std::string_view method_string() const { return text(method_); }
  /// Sets the method by its text; verb::unknown when it is none of Beast's.
  void method_string(std::string_view m);
  [[nodiscard]] std::string_view target() const { return text(target_); }
  void target(std::string_view t);
  [[nodiscard]] unsigned version() const { return version_; }
  void version(unsigned v) { version_ = v; }
  /// Whether the client asks to keep the connection: from HTTP/1.1 on unless Connection lists
  /// "close", before only when it lists "keep-alive".
  [[nodiscard]] bool keep_alive() const;

  /// A request line as a parser read it, with no fields yet.
  void start(boost::beast::http::verb v,
             std::string_view method,
             std::string_view target,
             unsigned version);
  /// No fields, method or target (they share the fields' buffer).
  void clear();
  /// Back to an empty request, giving the memory back (to the next on this thread).
  void release();

 private:
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  unsigned version_ = 11;
  Slice method_;
  Slice target_;
};

}  // namespace tessary::http
