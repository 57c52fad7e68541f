/*
 * Turns JSON bytes into Value trees and back into text, and streams indented JSON to a file
 * descriptor. parse() walks simdjson's forward-only document recursively, copying what it reads,
 * and make_object sorts the members of each object. Compact text and the streaming Writer share
 * format_number and append_quoted, so numbers and escapes look alike in both. The Writer tracks
 * open containers on a stack that decides commas and indentation, and gathers output in a buffer.
 * Its first write error is kept and later output is dropped, so callers end with finish() to push
 * out the rest and learn of a failure.
 */
#include "util/json.hpp"

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/base64.hpp"
#include "util/progress.hpp"

namespace kestrove_shared::json {

// Sorts members by name and merges repeats, so an Object built here has ordered, unique names. For
// b:1, a:2, b:3 the sort gives a:2, b:1, b:3, and the merge leaves a:2, b:3.
Object make_object(std::vector<Member> members) {
  // Stable sort keeps repeated names in document order; the last one then wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object out;
  out.reserve(members.size());
  for (auto& m : members) {
    // Equal names are neighbours after the sort, so comparing with the last member kept finds
    // every repeat.
    if (!out.empty() && out.back().first == m.first) {
      out.back().second = std::move(m.second);
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {

// Bounds the recursion of the reader and also sizes the DOM parser and scratch_ in json_text. The
// reader counts the outermost container as level 1, so 128 nested containers are read and a 129th
// is refused.
constexpr std::size_t kMaxDepth = 128;
namespace od = simdjson::ondemand;

// A number token's value when simdjson cannot represent it as a 64-bit integer: the
// double nearest to it, or nothing when it is out of the double range.
std::optional<double> parse_double_token(std::string_view token) {
  // A raw token may carry the white space that follows it; from_chars would stop there and the
  // full-length check below would fail.
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
  // All three checks are needed: "1" followed by 400 zeros is out of range, and a token with
  // leftover characters stops short of the end.
  if (ec != std::errc() || ptr != token.data() + token.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

// Strict JSON number grammar (simdjson has already rejected most malformed numbers;
// this guards the big-integer fallback, which reads the raw token).
bool is_json_number(std::string_view t) {
  // The index moves past sign, integer part, fraction and exponent in turn, and the token is valid
  // only if it then stands at the end. For "01" it stops after the 0, so the final comparison
  // fails.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t s = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // A dot needs at least one digit after it: "1." is refused. The exponent below follows the
    // same rule, so "1e+" fails too.
    if (i == s) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t s = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == s) return false;
  }
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i == t.size();
}

// Reads a number into the narrowest faithful form: unsigned for zero and above, signed for
// negatives, double for the rest. The raw token is taken before the number is read, because the
// sign of "-0" and the digits of an oversized integer can be seen only there.
template <typename V>
std::optional<Value> read_number(V& v) {
  std::string_view token = v.raw_json_token();
  od::number n;
  if (v.get_number().get(n) == simdjson::SUCCESS) {
    switch (n.get_number_type()) {
      case od::number_type::signed_integer: {
        std::int64_t i = n.get_int64();
        // "-0" has no integer form of its own: it is the double -0.0.
        if (i == 0 && !token.empty() && token.front() == '-') return Value(-0.0);
        // Non-negative integers take the unsigned form whichever type simdjson reports, so 5 has a
        // single representation in a Value.
        if (i >= 0) return Value(static_cast<std::uint64_t>(i));
        return Value(i);
      }
      case od::number_type::unsigned_integer:
        return Value(n.get_uint64());
      case od::number_type::floating_point_number:
        if (!std::isfinite(n.get_double())) return std::nullopt;
        return Value(n.get_double());
    }
    return std::nullopt;
  }
  // Integers beyond 64 bits are still JSON: they become doubles.
  if (!is_json_number(token)) return std::nullopt;
  return parse_double_token(token).transform([](double d) { return Value(d); });
}

// Declared ahead because read_array and read_object call it for their children while it calls them
// for containers.
template <typename V>
std::optional<Value> read_value(V& v, std::size_t depth);

// depth is the level of this array, already raised by read_value; children receive it unchanged
// and raise it themselves if they are containers. One bad element discards the whole array.
template <typename V>
std::optional<Value> read_array(V& v, std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  od::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return std::nullopt;
  Array out;
  for (auto element : arr) {
    od::value ev;
    if (element.get(ev) != simdjson::SUCCESS) return std::nullopt;
    auto item = read_value(ev, depth);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return Value(std::move(out));
}

// Members are gathered in document order, repeats included, and make_object settles order and
// duplicates at the end.
template <typename V>
std::optional<Value> read_object(V& v, std::size_t depth) {
  if (depth > kMaxDepth) return std::nullopt;
  od::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  std::vector<Member> members;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
    // The key view points into the parser's own buffer, which a later parse reuses, so the name is
    // copied.
    std::string name(key);
    od::value fv;
    if (field.value().get(fv) != simdjson::SUCCESS) return std::nullopt;
    auto item = read_value(fv, depth);
    if (!item) return std::nullopt;
    members.emplace_back(std::move(name), std::move(*item));
  }
  return Value(make_object(std::move(members)));
}

// Dispatches on the type of the next value. It is a template because the root is an od::document
// while nested values are od::value, and both offer the same calls.
template <typename V>
std::optional<Value> read_value(V& v, std::size_t depth) {
  od::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return std::nullopt;
  switch (type) {
    case od::json_type::array:
      return read_array(v, depth + 1);
    case od::json_type::object:
      return read_object(v, depth + 1);
    case od::json_type::number:
      return read_number(v);
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
      return Value(std::string(s));
    }
    case od::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b) != simdjson::SUCCESS) return std::nullopt;
      return Value(b);
    }
    case od::json_type::null: {
      bool is_null = false;
      // The type is judged from the first character, so a misspelt word such as "nulx" gets this
      // far and is turned away here.
      if (v.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return std::nullopt;
      return Value(nullptr);
    }
  }
  return std::nullopt;
}

}  // namespace

// Spare readable bytes a caller must leave after the text if parse() is to read it in place.
std::size_t padding() {
  return simdjson::SIMDJSON_PADDING;
}

// Returns the tree, or nothing when the text is malformed, nested too deeply or followed by more
// content. capacity is the size of the whole buffer behind bytes; if it leaves no room for the
// padding, as with 0, the text is copied first.
std::optional<Value> parse(std::string_view bytes, std::size_t capacity) {
  // Kept per thread so its buffers are reused between calls; the resulting Value must therefore
  // hold copies and no views.
  thread_local od::parser parser;
  simdjson::padded_string copy;
  simdjson::padded_string_view input;
  if (capacity >= bytes.size() + simdjson::SIMDJSON_PADDING) {
    input = simdjson::padded_string_view(bytes.data(), bytes.size(), capacity);
  } else {
    // copy is declared outside this branch because input refers to it until the walk has finished.
    copy = simdjson::padded_string(bytes);
    input = copy;
  }
  od::document doc;
  if (parser.iterate(input).get(doc) != simdjson::SUCCESS) return std::nullopt;
  auto value = read_value(doc, 0);
  if (!value) return std::nullopt;
  // Anything left after the value (the root scalars check this themselves).
  const char* rest = nullptr;
  // A location is still available only while tokens remain: after "[1] 2" it points at the 2, and
  // the text is refused.
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------
// Text form

std::string format_number(double value) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits and their exponent, from the scientific form d.ddde±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading plus sign, which to_chars writes in forms such as
  // "1.5e+03".
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // value = 0.d1d2... x 10^e
  int e = exp10 + 1;
  int len = static_cast<int>(digits.size());
  // Picks plain or exponent notation. 0.00001 has e = -4 and is written out, while 0.000001 has e
  // = -5 and becomes "1e-6". At the top, 1e15 gives "1000000000000000.0" and 1e16 stays "1e16".
  if (e > -5 && e <= 16) {
    if (e <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-e), '0');
      out += digits;
    } else if (len <= e) {
      // The digits end before the decimal point, so zeros fill the gap: 1500 has digits "15" and e
      // = 4, giving "1500.0". The ".0" makes it read back as a double and not an integer.
      out += digits;
      out.append(static_cast<std::size_t>(e - len), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 12.5 has "125" and e = 2, giving "12" and "5".
      out.append(digits, 0, static_cast<std::size_t>(e));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(e));
    }
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // e - 1 is the scientific exponent again, now without the plus sign or leading zeros.
    out += std::to_string(e - 1);
  }
  return out;
}

// Appends text as a JSON string, copying stretches that need no escape in one go. Bytes from 0x80
// up pass through unchanged, so UTF-8 stays as it is and the text may be cut at any byte.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative and be taken for control
    // characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // run marks the first byte not yet copied; the pending stretch must go out before the escape
    // to keep the order.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

namespace {
// Recurses through the tree without writing any white space, as in {"a":[1,2]}. The final branch
// of the visitor is the object case.
void append_compact(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += format_number(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            append_compact(out, x[i]);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            append_quoted(out, x[i].first);
            out.push_back(':');
            append_compact(out, x[i].second);
          }
          out.push_back('}');
        }
      },
      v.storage());
}
}  // namespace

std::string to_compact(const Value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// ---------------------------------------------------------------------------------------
// Streaming writer

Writer::Writer(int fd, std::size_t buffer_size) : fd_(fd), buffer_size_(buffer_size) {
  // Output is flushed after an append passes the limit, so the extra room lets small pieces
  // overshoot without a reallocation.
  buffer_.reserve(buffer_size_ + 256);
}

// Writes out the whole buffer, going round again after a partial write. The buffer is emptied even
// on failure: the stored error already dooms the document, and keeping the bytes would serve
// nothing.
void Writer::flush_buffer() {
  std::size_t done = 0;
  while (!error_ && done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      // The call was interrupted before it wrote anything, so the same range is tried again.
      if (errno == EINTR) continue;
      error_ = IoError::from_errno(errno);
    } else if (n == 0) {
      // Without this case a write that accepts nothing would repeat forever.
      error_ = IoError::message(IoError::Kind::Other, "failed to write whole buffer");
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Counts the bytes the descriptor accepted, including those written before a failure.
  progress::advance(done);
  buffer_.clear();
}

// Appends first and checks the limit afterwards, so the buffer can exceed buffer_size_ by the
// length of one piece. Callers with long data therefore pass it in chunks.
void Writer::put(std::string_view s) {
  if (error_) return;
  buffer_.append(s);
  if (buffer_.size() >= buffer_size_) flush_buffer();
}

void Writer::put_quoted(std::string_view s) {
  if (error_) return;
  append_quoted(buffer_, s);
  if (buffer_.size() >= buffer_size_) flush_buffer();
}

void Writer::put(char c) {
  put(std::string_view(&c, 1));
}

void Writer::newline_indent() {
  static constexpr std::string_view kSpaces =
      "                                                                                ";
  put('\n');
  // Two spaces for each open container, so three levels give six; the loop covers nesting deeper
  // than kSpaces is long.
  for (std::size_t n = 2 * has_elements_.size(); n > 0;) {
    std::size_t take = std::min(n, kSpaces.size());
    put(kSpaces.substr(0, take));
    n -= take;
  }
}

// Must run before each value is written. It places the comma and line break an array element
// needs; after a key they are already out, and at the root none are wanted.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_.empty()) return;
  if (has_elements_.back()) put(',');
  has_elements_.back() = true;
  newline_indent();
}

// Does the separating work of before_value for an object member, then sets after_key_ so that the
// value stays on the same line. One value must follow each key.
void Writer::key(std::string_view name) {
  if (!has_elements_.empty()) {
    if (has_elements_.back()) put(',');
    has_elements_.back() = true;
  }
  newline_indent();
  put_quoted(name);
  put(": ");
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  put('{');
  has_elements_.push_back(false);
}

// Needs a matching begin_object. The level is popped before indenting so that the brace lines up
// with its parent, and an empty object stays "{}" on one line.
void Writer::end_object() {
  bool any = has_elements_.back();
  has_elements_.pop_back();
  if (any) newline_indent();
  put('}');
}

void Writer::begin_array() {
  before_value();
  put('[');
  has_elements_.push_back(false);
}

// Same rule as end_object: an open array is required, and an empty one is written as "[]".
void Writer::end_array() {
  bool any = has_elements_.back();
  has_elements_.pop_back();
  if (any) newline_indent();
  put(']');
}

void Writer::null() {
  before_value();
  put("null");
}

void Writer::boolean(bool b) {
  before_value();
  put(b ? "true" : "false");
}

void Writer::integer(std::int64_t i) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::number(double d) {
  before_value();
  put(format_number(d));
}

void Writer::string(std::string_view text) {
  before_value();
  // Long strings are escaped piecewise so no second full copy is built.
  constexpr std::size_t kChunk = 1 << 16;
  if (text.size() <= kChunk) {
    put_quoted(text);
    return;
  }
  put('"');
  std::string piece;
  for (std::size_t pos = 0; pos < text.size(); pos += kChunk) {
    piece.clear();
    append_quoted(piece, text.substr(pos, kChunk));
    // append_quoted wraps each piece in its own quotes; they are cut off so that only the outer
    // pair remains. A string of 150000 bytes goes out as pieces of 65536, 65536 and 18928 bytes
    // before escaping.
    put(std::string_view(piece).substr(1, piece.size() - 2));
  }
  put('"');
}

void Writer::base64_string(std::span<const std::uint8_t> bytes) {
  before_value();
  put('"');
  // Each full chunk of 49152 bytes becomes 65536 characters, and the pieces join into one valid
  // encoding.
  constexpr std::size_t kChunk = 3 * (1 << 14);  // a multiple of 3: no padding inside
  std::string piece;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    piece.clear();
    base64::encode_append(piece, bytes.subspan(pos, std::min(kChunk, bytes.size() - pos)));
    put(piece);
  }
  put('"');
}

// Replays a tree through the streaming calls, so separators and indentation follow the same rules
// as hand-written sequences. Members keep the order they have in the Object.
void Writer::value(const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          integer(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          unsigned_integer(x);
        } else if constexpr (std::is_same_v<T, double>) {
          number(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          begin_array();
          for (const auto& e : x) value(e);
          end_array();
        } else {
          begin_object();
          for (const auto& [k, e] : x) {
            key(k);
            value(e);
          }
          end_object();
        }
      },
      v.storage());
}

namespace {

// A bare "-0" is the double -0.0, which simdjson's DOM reads as the integer 0; such texts
// take the exact reader instead. A hit inside a string only costs the slower path.
bool may_hold_negative_zero(std::string_view text) {
  // Steps one byte past each hit, so overlooked candidates inside strings or exponents such as
  // "1e-0" do not end the search.
  for (std::size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 1)) {
    // A number starts the text or follows a structural character or white space.
    char before = i == 0 ? ' ' : text[i - 1];
    if (before != ' ' && before != ',' && before != ':' && before != '[' && before != '\n' &&
        before != '\t' && before != '\r') {
      continue;
    }
    char next = i + 2 < text.size() ? text[i + 2] : ' ';
    // "-0.5" and "-0e1" are read as doubles anyway and need no detour; "[-0]" does. The end of the
    // text counts as white space.
    if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

}  // namespace

// raw must point to a simdjson::dom::element. depth selects this level's list in scratch_, so each
// nested container has to pass depth + 1.
void Writer::write_element(const void* raw, std::size_t depth) {
  const auto& e = *static_cast<const simdjson::dom::element*>(raw);
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      begin_array();
      simdjson::dom::array arr = e.get_array().value_unsafe();
      for (simdjson::dom::element child : arr) write_element(&child, depth + 1);
      end_array();
      return;
    }
    case simdjson::dom::element_type::OBJECT: {
      // Elements are small handles into the parser's tape; keep copies alive meanwhile.
      std::vector<simdjson::dom::element> values;
      auto& members = scratch_[depth];
      members.clear();
      simdjson::dom::object obj = e.get_object().value_unsafe();
      values.reserve(obj.size());
      for (auto field : obj) {
        values.push_back(field.value);
        members.emplace_back(field.key, nullptr);
      }
      // Addresses are taken only once values has stopped growing, since growth would move its
      // elements.
      for (std::size_t i = 0; i < members.size(); ++i) members[i].second = &values[i];
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      begin_object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        // A repeated name keeps its last value.
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        key(members[i].first);
        write_element(members[i].second, depth + 1);
      }
      end_object();
      return;
    }
    case simdjson::dom::element_type::INT64: {
      std::int64_t i = e.get_int64().value_unsafe();
      if (i >= 0) {
        unsigned_integer(static_cast<std::uint64_t>(i));
      } else {
        integer(i);
      }
      return;
    }
    case simdjson::dom::element_type::UINT64:
      unsigned_integer(e.get_uint64().value_unsafe());
      return;
    case simdjson::dom::element_type::DOUBLE:
      number(e.get_double().value_unsafe());
      return;
    case simdjson::dom::element_type::STRING:
      string(e.get_string().value_unsafe());
      return;
    case simdjson::dom::element_type::BOOL:
      boolean(e.get_bool().value_unsafe());
      return;
    case simdjson::dom::element_type::NULL_VALUE:
      null();
      return;
  }
}

bool Writer::json_text(std::string_view text, std::size_t padded_size) {
  if (padded_size >= text.size() + simdjson::SIMDJSON_PADDING && !may_hold_negative_zero(text)) {
    thread_local simdjson::dom::parser parser;
    thread_local bool limited = parser.allocate(1 << 16, kMaxDepth) == simdjson::SUCCESS;
    if (!limited) return false;
    simdjson::dom::element root;
    auto err =
        parser.parse(simdjson::padded_string_view(text.data(), text.size(), padded_size)).get(root);
    if (err == simdjson::SUCCESS) {
      // One member list per level, sized once: a nested call must not move an outer list.
      if (scratch_.size() < kMaxDepth + 1) scratch_.resize(kMaxDepth + 1);
      write_element(&root, 0);
      return true;
    }
    // Only integers beyond 64 bits need the exact reader; every other fault means "not JSON".
    if (err != simdjson::NUMBER_ERROR) return false;
  }
  auto parsed = parse(text, padded_size);
  if (!parsed) return false;
  value(*parsed);
  return true;
}

std::expected<void, WriteError> Writer::finish() {
  flush_buffer();
  if (error_) return std::unexpected(WriteError(*error_));
  return {};
}

std::expected<void, IoError> Writer::write_raw(std::string_view bytes) {
  if (error_) return std::unexpected(*error_);
  put(bytes);
  flush_buffer();
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace kestrove_shared::json
