#include "http/fields.hpp"

#include <algorithm>
#include <bitset>
#include <functional>

#include "common/text.hpp"

namespace tessary::http {

namespace bhttp = boost::beast::http;

namespace {

// Enough for a usual response's fields at once.
constexpr std::size_t kTextRoom = 256;
constexpr std::size_t kEntryRoom = 8;
// More than Beast's known field names.
constexpr std::size_t kKnownNames = 512;
// Up to this many fields in all, insertAll places them one by one, as insert() does.
constexpr std::size_t kFewFields = 32;

std::string_view canonical(bhttp::field name) {
  const auto s = bhttp::to_string(name);
  return {s.data(), s.size()};
}

}  // namespace

// Names unknown to Beast all share one enum value, so for them the text decides as well; for a
// known id `name` is ignored and may be empty.
bool Fields::named(const Entry& e, bhttp::field id, std::string_view name) const {
  return e.id == id &&
         (id != bhttp::field::unknown || text::EqualFoldASCII(text(e.at, e.name_len), name));
}

std::size_t Fields::next(bhttp::field id, std::string_view name, std::size_t from) const {
  for (std::size_t i = from; i < entries_.size(); ++i) {
    if (named(entries_[i], id, name))
      return i;
  }
  return entries_.size();
}

// The buffers of responses that ended on this thread, for the next ones: a busy loop then
// allocates nothing per response, and a connection between requests still holds nothing.
struct Fields::Spare {
  std::string text;
  std::vector<Entry> entries;
};

namespace {
// With texts of at most 4 * 256 = 1024 characters accepted, a thread's pool holds about 16 KiB of
// text at most.
constexpr std::size_t kSpares = 16;
}  // namespace

// Thread-local, so no lock is needed; buffers join the pool of the thread that releases them,
// whichever thread filled them.
std::vector<Fields::Spare>& Fields::spares() {
  thread_local std::vector<Spare> spares;
  return spares;
}

void Fields::takeRoom() {
  auto& s = spares();
  // Swapping is allowed only while both members are empty: entries hold offsets into the text, so
  // the two must be exchanged together and nothing may be lost.
  if (!s.empty() && text_.empty() && entries_.empty()) {
    text_.swap(s.back().text);
    entries_.swap(s.back().entries);
    s.pop_back();
    return;
  }
  // Reserving keeps existing text at its offsets, so entries already present stay valid.
  text_.reserve(kTextRoom);
  entries_.reserve(kEntryRoom);
}

bool Fields::inside(std::string_view s) const {
  // std::less gives a total order even for pointers into different buffers, where a plain < is
  // unspecified. An empty view has no bytes to lose and counts as outside.
  const std::less<const char*> before;
  return !s.empty() && !before(s.data(), text_.data()) &&
         before(s.data(), text_.data() + text_.size());
}

std::uint32_t Fields::keep(std::string_view s) {
  // A text from these fields themselves (h.set(a, h[b])) would dangle once the buffer moves.
  if (inside(s)) {
    const std::string own(s);
    return keep(own);
  }
  if (text_.capacity() < kTextRoom)
    takeRoom();
  const auto at = static_cast<std::uint32_t>(text_.size());
  text_.append(s);
  return at;
}

// Stores the value directly behind the name, so one offset serves both: with 10 characters stored,
// "Via" and "x" go to 10 and 13, the size becomes 14, and 10 is returned.
std::uint32_t Fields::keepPair(std::string_view name, std::string_view value) {
  if (inside(name) || inside(value)) {
    // One copy holds both parts, since either may view the buffer about to grow. The copy lies
    // outside text_, so the recursion goes one level deep.
    const std::string own = std::string(name).append(value);
    const std::string_view both(own);
    return keepPair(both.substr(0, name.size()), both.substr(name.size()));
  }
  if (text_.capacity() < kTextRoom)
    takeRoom();
  // Both in one step: a field costs one growth check, not two.
  const std::size_t at = text_.size();
  const std::size_t end = at + name.size() + value.size();
  // The size is ours, not the one given to the lambda: libstdc++ 12 passes the grown capacity.
  text_.resize_and_overwrite(end, [&](char* data, std::size_t) {
    text::CopyTo(text::CopyTo(data + at, name), value);
    return end;
  });
  return static_cast<std::uint32_t>(at);
}

void Fields::insert(bhttp::field name, std::string_view value) {
  insert(name, canonical(name), value);
}

void Fields::insert(std::string_view name, std::string_view value) {
  insert(bhttp::string_to_field(name), name, value);
}

// With entries Via, Vary, Date, another Via gets index 1; a name not present gets 3, the end.
std::size_t Fields::insertionPoint(bhttp::field id, std::string_view name) const {
  // After the last field of the same name, as Beast keeps them: repeated fields stay together.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (named(entries_[i], id, name))
      return i + 1;
  }
  return entries_.size();
}

// Copies the whole text of `from` in one append and returns where it starts; insertEntries needs
// that base to shift the offsets of the copied entries.
std::uint32_t Fields::adopt(const Fields& from) {
  if (text_.capacity() < kTextRoom)
    takeRoom();
  const auto base = static_cast<std::uint32_t>(text_.size());
  text_.append(from.text_);
  return base;
}

void Fields::insertEntries(const Entry* entries, std::size_t n, std::uint32_t base) {
  if (entries_.size() + n <= kFewFields) {
    // One by one: a scan for the last field of the name, from the end, unless it is a known
    // name not present yet, which goes last. For a usual answer this costs less than a table
    // of names (52 ns against 132 for twelve fields), and a few fields bound the scans.
    std::bitset<kKnownNames> seen;
    const auto bit = [](bhttp::field id) { return static_cast<std::size_t>(id); };
    for (const Entry& e : entries_) {
      if (e.id != bhttp::field::unknown && bit(e.id) < kKnownNames)
        seen.set(bit(e.id));
    }
    for (std::size_t i = 0; i < n; ++i) {
      Entry e = entries[i];
      e.at += base;
      const bool known = e.id != bhttp::field::unknown && bit(e.id) < kKnownNames;
      if (known && !seen.test(bit(e.id))) {
        seen.set(bit(e.id));
        entries_.push_back(e);
        continue;
      }
      if (known)
        seen.set(bit(e.id));
      const std::size_t after = insertionPoint(e.id, text(e.at, e.name_len));
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(after), e);
    }
    return;
  }
  // Many fields: one by one, each would cost a scan and a move of the fields behind it, which is
  // quadratic (an answer of 40,000 fields took seconds). Here the order is built as a list in
  // which the last field of each name is found in a table of names, and written out once.
  const std::size_t have = entries_.size();
  const std::size_t total = have + n;
  // Field i of the list: ours, then the new ones, whose texts were adopted at `base`.
  const auto node = [&](std::size_t i) {
    Entry e = i < have ? entries_[i] : entries[i - have];
    if (i >= have)
      e.at += base;
    return e;
  };
  const auto hashOf = [&](const Entry& e) -> std::size_t {
    if (e.id != bhttp::field::unknown)
      return static_cast<std::size_t>(e.id) * 0x9E3779B97F4A7C15ull;
    std::size_t h = 14695981039346656037ull;
    for (const char c : text(e.at, e.name_len))
      h = (h ^ static_cast<unsigned char>(text::ToLowerASCII(c))) * 1099511628211ull;
    return h;
  };
  constexpr auto kNone = static_cast<std::uint32_t>(-1);
  std::size_t slots = 4 * kFewFields;
  while (slots < 2 * total)
    slots *= 2;
  // The last field of each name so far, by the name's hash (open addressing).
  std::vector<std::uint32_t> last(slots, kNone);
  std::vector<std::uint32_t> next(total, kNone);
  std::uint32_t head = kNone;
  std::uint32_t tail = kNone;
  for (std::size_t i = 0; i < total; ++i) {
    const Entry e = node(i);
    const auto self = static_cast<std::uint32_t>(i);
    std::size_t slot = hashOf(e) & (slots - 1);
    while (last[slot] != kNone && !named(node(last[slot]), e.id, text(e.at, e.name_len)))
      slot = (slot + 1) & (slots - 1);
    const std::uint32_t before = last[slot];
    last[slot] = self;
    if (i < have || before == kNone) {
      // The fields already here keep their order; a new name goes last.
      (tail == kNone ? head : next[tail]) = self;
      tail = self;
    } else {
      next[self] = next[before];
      next[before] = self;
      if (tail == before)
        tail = self;
    }
  }
  std::vector<Entry> placed;
  placed.reserve(total);
  for (std::uint32_t i = head; i != kNone; i = next[i])
    placed.push_back(node(i));
  entries_.swap(placed);
}

void Fields::insert(bhttp::field id, std::string_view name, std::string_view value) {
  // Found before keepPair, since `name` may view text_ and dangle once that grows. The result is
  // an index, so it survives the growth.
  const std::size_t after = insertionPoint(id, name);
  const std::uint32_t at = keepPair(name, value);
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(after),
                  Entry{id,
                        at,
                        static_cast<std::uint32_t>(name.size()),
                        static_cast<std::uint32_t>(value.size())});
}

// Goes last without looking for fields of the same name, so repeated fields are not grouped;
// lookups still find them, as they scan the entries.
void Fields::append(bhttp::field id, std::string_view name, std::string_view value) {
  const std::uint32_t at = keepPair(name, value);
  entries_.push_back(Entry{
      id, at, static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(value.size())});
}

// Removes entries only. The bytes stay in text_, so a view of an erased value can still be copied
// by the insert that follows in set().
std::size_t Fields::eraseAll(bhttp::field id, std::string_view name) {
  const std::size_t before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return named(e, id, name); });
  return before - entries_.size();
}

// The replaced field moves to the end, as no entry of its name is left to insert after: setting A
// in A, B gives B, A.
void Fields::set(bhttp::field name, std::string_view value) {
  eraseAll(name, {});
  insert(name, canonical(name), value);
}

void Fields::set(std::string_view name, std::string_view value) {
  const bhttp::field id = bhttp::string_to_field(name);
  eraseAll(id, name);
  insert(id, name, value);
}

void Fields::set(const FieldName& name, std::string_view value) {
  eraseAll(name.id(), name.name());
  insert(name.id(), name.name(), value);
}

// A known field is matched by its enum alone, so these need no name.
std::size_t Fields::erase(bhttp::field name) {
  // The unknown id covers many different names, so without a text there is nothing definite to
  // erase.
  return name == bhttp::field::unknown ? 0 : eraseAll(name, {});
}

std::size_t Fields::erase(std::string_view name) {
  return eraseAll(bhttp::string_to_field(name), name);
}

Fields::const_iterator Fields::find(bhttp::field name) const {
  return name == bhttp::field::unknown ? end() : const_iterator{this, next(name, {}, 0)};
}

Fields::const_iterator Fields::find(std::string_view name) const {
  return {this, next(bhttp::string_to_field(name), name, 0)};
}

std::size_t Fields::count(bhttp::field name) const {
  if (name == bhttp::field::unknown)
    return 0;
  std::size_t n = 0;
  for (const Entry& e : entries_)
    n += e.id == name ? 1 : 0;
  return n;
}

std::size_t Fields::count(std::string_view name) const {
  const bhttp::field id = bhttp::string_to_field(name);
  std::size_t n = 0;
  for (std::size_t i = next(id, name, 0); i < entries_.size(); i = next(id, name, i + 1))
    ++n;
  return n;
}

// The views point into text_: adding a field may move it, and clear() or release() ends them.
// Repeated fields come in entry order.
boost::container::small_vector<std::string_view, 2> Fields::values(bhttp::field name) const {
  boost::container::small_vector<std::string_view, 2> out;
  if (name == bhttp::field::unknown)
    return out;
  for (const Entry& e : entries_) {
    if (e.id == name)
      out.push_back(text(e.at + e.name_len, e.value_len));
  }
  return out;
}

// An absent field and one with an empty value both give an empty view; use find() to tell them
// apart.
std::string_view Fields::operator[](bhttp::field name) const {
  const auto it = find(name);
  return it == end() ? std::string_view() : (*it).value();
}

std::string_view Fields::operator[](std::string_view name) const {
  const auto it = find(name);
  return it == end() ? std::string_view() : (*it).value();
}

// Keeps the capacity of both buffers, so refilling the same header need not allocate; release() is
// what gives them up.
void Fields::clear() {
  text_.clear();
  entries_.clear();
}

void Fields::release() {
  auto& s = spares();
  // Texts below 256 characters of capacity would not satisfy the check in keep(), and those above
  // 1024 would pin too much memory while idle; both are freed instead.
  if (text_.capacity() >= kTextRoom && text_.capacity() <= 4 * kTextRoom && s.size() < kSpares) {
    text_.clear();
    entries_.clear();
    s.push_back({std::move(text_), std::move(entries_)});
  }
  // Swapping with fresh objects frees buffers that were not pooled, and leaves a defined empty
  // state after a move.
  std::string().swap(text_);
  std::vector<Entry>().swap(entries_);
}

void ResponseHeader::reason(std::string_view r) {
  reason_ = keepSlice(r);
}

// clear() comes first because it also resets the reason, so `reason` must not view this header's
// own text. An empty one leaves the reason unset.
void ResponseHeader::start(unsigned status, std::string_view reason, unsigned version) {
  clear();
  status_ = status;
  version_ = version;
  if (!reason.empty())
    this->reason(reason);
}

// Leaves status and version as they are; reset() also restores those to 200 and 11 (HTTP/1.1).
void ResponseHeader::clear() {
  Fields::clear();
  reason_ = {};
}

void ResponseHeader::reset() {
  clear();
  status_ = 200;
  version_ = 11;
}

void ResponseHeader::release() {
  Fields::release();
  reset();
}

void RequestHeader::method(bhttp::verb v) {
  const auto name = bhttp::to_string(v);
  method_string(std::string_view(name.data(), name.size()));
}

// Takes the verb as given rather than parsing `method`, so the caller must pass a matching pair.
// Neither text may view this header, which is cleared first.
void RequestHeader::start(bhttp::verb v,
                          std::string_view method,
                          std::string_view target,
                          unsigned version) {
  clear();
  verb_ = v;
  method_ = keepSlice(method);
  target_ = keepSlice(target);
  version_ = version;
}

void RequestHeader::method_string(std::string_view m) {
  verb_ = bhttp::string_to_verb(m);
  method_ = keepSlice(m);
}

void RequestHeader::target(std::string_view t) {
  target_ = keepSlice(t);
}

bool HasToken(std::string_view value, std::string_view token) {
  bool found = false;
  // Once a token has matched, the remaining ones are still visited but no longer compared.
  ForEachToken(value, [&](std::string_view t) { found = found || text::EqualFoldASCII(t, token); });
  return found;
}

// Looks through each field of that name, so a token in a second Connection field counts like one
// in the first.
bool HasToken(const Fields& fields, bhttp::field name, std::string_view token) {
  for (std::string_view value : fields.values(name)) {
    if (HasToken(value, token))
      return true;
  }
  return false;
}

// Persistence is the default from version 11 on, unless "close" is listed; version 10 without a
// Connection field gives false, and with "keep-alive" gives true.
bool RequestHeader::keep_alive() const {
  return version_ >= 11 ? !HasToken(*this, bhttp::field::connection, "close")
                        : HasToken(*this, bhttp::field::connection, "keep-alive");
}

// The version survives this; release() sets it back to 11.
void RequestHeader::clear() {
  Fields::clear();
  verb_ = bhttp::verb::unknown;
  method_ = target_ = {};
}

void RequestHeader::release() {
  Fields::release();
  clear();
  version_ = 11;
}

}  // namespace tessary::http
