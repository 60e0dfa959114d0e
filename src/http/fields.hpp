#pragma once

// A response's status line and header fields as handlers build them. The fields live in one
// buffer with a small index, looked up by a scan: a response has a handful of fields, set once
// and read back once when the head is written, so a tree node and a case-insensitive insert per
// field (Beast's basic_fields) cost more than everything else the head needs. The interface is
// the part of Beast's that handlers use, with the same order: fields go out in the order they
// were added, except that a field whose name is already there joins the last one of that name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace tessary::http {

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
  /// Replaces every field of that name with one, added last.
  void set(boost::beast::http::field name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  /// Removes every field of that name; the number removed.
  std::size_t erase(boost::beast::http::field name);
  std::size_t erase(std::string_view name);

  /// The first field of that name (names compare without case), or end().
  [[nodiscard]] const_iterator find(boost::beast::http::field name) const;
  [[nodiscard]] const_iterator find(std::string_view name) const;
  [[nodiscard]] std::size_t count(boost::beast::http::field name) const;
  [[nodiscard]] std::size_t count(std::string_view name) const;
  /// The first value of that name, or empty.
  [[nodiscard]] std::string_view operator[](boost::beast::http::field name) const;
  [[nodiscard]] std::string_view operator[](std::string_view name) const;

  void clear();
  /// Gives the memory back too (to the next response on this thread when it is a usual size).
  void release();

 protected:
  // Stores `text` in the buffer; its offset.
  std::uint32_t keep(std::string_view text);
  [[nodiscard]] std::string_view text(std::uint32_t at, std::uint32_t len) const {
    return {text_.data() + at, len};
  }

 private:
  struct Entry {
    boost::beast::http::field id;
    std::uint32_t at;  // the name, then the value
    std::uint32_t name_len;
    std::uint32_t value_len;
  };
  [[nodiscard]] Field at(std::size_t i) const;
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
  [[nodiscard]] std::string_view reason() const { return text(reason_at_, reason_len_); }
  void reason(std::string_view r);
  [[nodiscard]] unsigned version() const { return version_; }
  void version(unsigned v) { version_ = v; }

  /// No fields (and no reason phrase, which shares their buffer).
  void clear();
  /// Back to a fresh 200 answer with no fields, keeping the memory.
  void reset();
  /// The same, giving the memory back.
  void release();

 private:
  unsigned status_ = 200;
  unsigned version_ = 11;
  std::uint32_t reason_at_ = 0;
  std::uint32_t reason_len_ = 0;
};

}  // namespace tessary::http
