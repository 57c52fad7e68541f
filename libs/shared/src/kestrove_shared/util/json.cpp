#include "kestrove_shared/util/json.hpp"

#include <simdjson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/progress.hpp"

namespace kestrove_shared::json {

Object make_object(std::vector<Member> members) {
  // Stable sort keeps repeated names in document order; the last one then wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object out;
  out.reserve(members.size());
  for (auto& m : members) {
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

constexpr std::size_t MAX_DEPTH = 128;
namespace od = simdjson::ondemand;

// A number token's value when simdjson cannot represent it as a 64-bit integer: the
// double nearest to it, or nothing when it is out of the double range.
std::optional<double> parse_double_token(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
  if (ec != std::errc() || ptr != token.data() + token.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

// Strict JSON number grammar (simdjson has already rejected most malformed numbers;
// this guards the big-integer fallback, which reads the raw token).
bool is_json_number(std::string_view t) {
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

template <typename V>
std::optional<Value> read_value(V& v, std::size_t depth);

template <typename V>
std::optional<Value> read_array(V& v, std::size_t depth) {
  if (depth > MAX_DEPTH) return std::nullopt;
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

template <typename V>
std::optional<Value> read_object(V& v, std::size_t depth) {
  if (depth > MAX_DEPTH) return std::nullopt;
  od::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  std::vector<Member> members;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
    std::string name(key);
    od::value fv;
    if (field.value().get(fv) != simdjson::SUCCESS) return std::nullopt;
    auto item = read_value(fv, depth);
    if (!item) return std::nullopt;
    members.emplace_back(std::move(name), std::move(*item));
  }
  return Value(make_object(std::move(members)));
}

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
      if (v.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return std::nullopt;
      return Value(nullptr);
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t padding() {
  return simdjson::SIMDJSON_PADDING;
}

std::size_t PaddedBytes::padding_bytes() {
  return simdjson::SIMDJSON_PADDING;
}

PaddedBytes PaddedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  PaddedBytes out;
  out.resize(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

void PaddedBytes::reallocate(std::size_t room) {
  // Default-initialised: no pass over memory that is about to be written.
  auto fresh = std::make_shared_for_overwrite<std::uint8_t[]>(room + padding_bytes());
  const std::size_t keep = std::min(size_, room);
  if (keep != 0) std::memcpy(fresh.get(), data(), keep);
  owner_ = std::move(fresh);
  buffer_ = owner_.get();
  offset_ = 0;
  room_ = room;
  size_ = keep;
  std::memset(buffer_ + size_, 0, padding_bytes());
}

void PaddedBytes::reserve(std::size_t size) {
  if (!buffer_ || size > room()) reallocate(size);
}

void PaddedBytes::resize(std::size_t size) {
  reserve(size);
  size_ = size;
  std::memset(data() + size_, 0, padding_bytes());
}

void PaddedBytes::narrow(std::size_t offset, std::size_t size) {
  if (!buffer_ || offset > size_ || size > size_ - offset) return;
  offset_ += offset;
  size_ = size;
  std::memset(data() + size_, 0, padding_bytes());
}

void PaddedBytes::shrink_to_fit() {
  if (buffer_ && room() > size_) reallocate(size_);
}

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
// Pieces start on cache-line boundaries.
constexpr std::size_t SLOT_ALIGNMENT = 64;

}  // namespace

PaddedArena::PaddedArena(std::size_t bytes) {
  // Below a few huge pages an arena saves nothing: its pieces come from the heap.
  if (bytes < 2 * HUGE_PAGE_BYTES) return;
  // Huge pages need huge-page boundaries, so the mapping has a huge page of slack that is
  // never touched. Only the whole huge pages are advised: a partly used last
  // one would make up to 2 MiB resident for a few bytes, so the tail keeps small pages.
  const std::size_t mapped = bytes + HUGE_PAGE_BYTES;
  void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return;
  const auto start = reinterpret_cast<std::uintptr_t>(map);
  auto* aligned =
      reinterpret_cast<std::uint8_t*>((start + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1));
  // Advice only: without huge pages the arena still works, page by page.
  (void)::madvise(aligned, bytes / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES, MADV_HUGEPAGE);
  std::shared_ptr<std::uint8_t[]> owner(static_cast<std::uint8_t*>(map),
                                        [mapped](std::uint8_t* p) { ::munmap(p, mapped); });
  memory_ = std::shared_ptr<std::uint8_t[]>(std::move(owner), aligned);
  size_ = bytes;
}

std::size_t PaddedArena::slot_bytes(std::size_t room) {
  return (room + PaddedBytes::padding_bytes() + SLOT_ALIGNMENT - 1) / SLOT_ALIGNMENT *
         SLOT_ALIGNMENT;
}

PaddedBytes PaddedArena::take(std::size_t room) {
  PaddedBytes out;
  const std::size_t slot = slot_bytes(room);
  // Outside the arena nothing is reserved: the caller's first resize allocates.
  if (!memory_ || slot > size_ - used_) return out;
  out.owner_ = memory_;
  out.buffer_ = memory_.get() + used_;
  out.room_ = room;
  std::memset(out.buffer_, 0, PaddedBytes::padding_bytes());
  used_ += slot;
  return out;
}

std::optional<Value> parse(const PaddedBytes& bytes) {
  return parse(bytes.text(), bytes.capacity());
}

std::optional<Value> parse(std::string_view bytes, std::size_t capacity) {
  thread_local od::parser parser;
  simdjson::padded_string copy;
  simdjson::padded_string_view input;
  if (capacity >= bytes.size() + simdjson::SIMDJSON_PADDING) {
    input = simdjson::padded_string_view(bytes.data(), bytes.size(), capacity);
  } else {
    copy = simdjson::padded_string(bytes);
    input = copy;
  }
  od::document doc;
  if (parser.iterate(input).get(doc) != simdjson::SUCCESS) return std::nullopt;
  auto value = read_value(doc, 0);
  if (!value) return std::nullopt;
  // Anything left after the value (the root scalars check this themselves).
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------
// Text form

namespace {

// format_number's text into `out`, which is long enough for any of them; returns its length.
std::size_t format_number_into(char (&out)[48], double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  // Shortest round-trip digits and their exponent, from the scientific form d.ddde±x.
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  std::size_t n = 0;
  if (*p == '-') {
    out[n++] = '-';
    ++p;
  }
  const char* e_pos = std::find(p, end, 'e');
  char digits[24];
  int len = 0;
  for (const char* q = p; q < e_pos; ++q) {
    if (*q != '.') digits[len++] = *q;
  }
  const char* exp_text = e_pos + 1;
  if (exp_text < end && *exp_text == '+') ++exp_text;
  int exp10 = 0;
  std::from_chars(exp_text, end, exp10);
  auto put_digits = [&](int from, int to) {
    std::memcpy(out + n, digits + from, static_cast<std::size_t>(to - from));
    n += static_cast<std::size_t>(to - from);
  };
  auto put_zeros = [&](int count) {
    std::memset(out + n, '0', static_cast<std::size_t>(count));
    n += static_cast<std::size_t>(count);
  };
  // value = 0.d1d2... x 10^e
  const int e = exp10 + 1;
  if (e > -5 && e <= 16) {
    if (e <= 0) {
      out[n++] = '0';
      out[n++] = '.';
      put_zeros(-e);
      put_digits(0, len);
    } else if (len <= e) {
      put_digits(0, len);
      put_zeros(e - len);
      out[n++] = '.';
      out[n++] = '0';
    } else {
      put_digits(0, e);
      out[n++] = '.';
      put_digits(e, len);
    }
  } else {
    out[n++] = digits[0];
    if (len > 1) {
      out[n++] = '.';
      put_digits(1, len);
    }
    out[n++] = 'e';
    n = static_cast<std::size_t>(std::to_chars(out + n, out + sizeof out, e - 1).ptr - out);
  }
  return n;
}

}  // namespace

std::string format_number(double value) {
  char text[48];
  return std::string(text, format_number_into(text, value));
}

namespace {

// Whether any of the eight bytes of `word` needs escaping: below 0x20, '"' or '\\'.
inline bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  auto zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
  const std::uint64_t control = (word - 0x20 * ONES) & ~word & HIGHS;
  return (control | zero_byte(word ^ (0x22 * ONES)) | zero_byte(word ^ (0x5C * ONES))) != 0;
}

inline bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// Offset of the first byte of `text` from `from` on that needs escaping, or text.size().
std::size_t next_escape(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (needs_escape(word)) break;
  }
  for (; i < text.size(); ++i) {
    if (needs_escape(static_cast<unsigned char>(text[i]))) return i;
  }
  return i;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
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
    default: {
      const char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
      out.append(u, sizeof u);
    }
  }
}

// The escaped content of `text`, without quotes: unescaped runs are copied whole.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  while (run < text.size()) {
    const std::size_t at = next_escape(text, run);
    out.append(text.data() + run, at - run);
    if (at == text.size()) break;
    append_escape(out, static_cast<unsigned char>(text[at]));
    run = at + 1;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

namespace {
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

// Members of the objects being written, one list per nesting level, kept between
// objects so that writing allocates nothing once the lists have grown.
struct Writer::Scratch {
  std::vector<std::vector<std::pair<std::string_view, simdjson::dom::element>>> levels;
};

Writer::~Writer() = default;

Writer::Writer(int fd, std::size_t buffer_size) : fd_(fd), buffer_size_(buffer_size) {
  buffer_.reserve(buffer_size_ + 256);
}

void Writer::flush_buffer() {
  std::size_t done = 0;
  while (!error_ && done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = IoError::from_errno(errno);
    } else if (n == 0) {
      error_ = IoError::message(IoError::Kind::Other, "failed to write whole buffer");
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  progress::advance(done);
  buffer_.clear();
}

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
  if (error_) return;
  buffer_.push_back(c);
  if (buffer_.size() >= buffer_size_) flush_buffer();
}

void Writer::newline_indent() {
  static constexpr std::string_view LINE_AND_SPACES =
      "\n                                                                                ";
  std::size_t n = 2 * has_elements_.size();
  std::size_t take = std::min(n, LINE_AND_SPACES.size() - 1);
  put(LINE_AND_SPACES.substr(0, take + 1));
  for (n -= take; n > 0; n -= take) {
    take = std::min(n, LINE_AND_SPACES.size() - 1);
    put(LINE_AND_SPACES.substr(1, take));
  }
}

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
  char text[48];
  put(std::string_view(text, format_number_into(text, d)));
}

void Writer::string(std::string_view text) {
  before_value();
  // Long strings are escaped piecewise into the buffer, so no second full copy is built.
  constexpr std::size_t CHUNK = 1 << 16;
  if (text.size() <= CHUNK) {
    put_quoted(text);
    return;
  }
  put('"');
  for (std::size_t pos = 0; pos < text.size() && !error_; pos += CHUNK) {
    append_escaped(buffer_, text.substr(pos, CHUNK));
    if (buffer_.size() >= buffer_size_) flush_buffer();
  }
  put('"');
}

void Writer::base64_string(std::span<const std::uint8_t> bytes) {
  before_value();
  put('"');
  constexpr std::size_t CHUNK = 3 * (1 << 14);  // a multiple of 3: no padding inside
  for (std::size_t pos = 0; pos < bytes.size() && !error_; pos += CHUNK) {
    base64::encode_append(buffer_, bytes.subspan(pos, std::min(CHUNK, bytes.size() - pos)));
    if (buffer_.size() >= buffer_size_) flush_buffer();
  }
  put('"');
}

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
  for (std::size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 1)) {
    // A number starts the text or follows a structural character or white space.
    char before = i == 0 ? ' ' : text[i - 1];
    if (before != ' ' && before != ',' && before != ':' && before != '[' && before != '\n' &&
        before != '\t' && before != '\r') {
      continue;
    }
    char next = i + 2 < text.size() ? text[i + 2] : ' ';
    if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

}  // namespace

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
      auto& members = scratch_->levels[depth];
      members.clear();
      simdjson::dom::object obj = e.get_object().value_unsafe();
      bool ascending = true;
      for (auto field : obj) {
        if (!members.empty() && !(members.back().first < field.key)) ascending = false;
        members.emplace_back(field.key, field.value);
      }
      // Members that arrive in strictly ascending order need neither sorting nor the
      // repeated-name check. Objects are mostly small: insertion sort, stable and
      // without the temporary buffer of std::stable_sort, unless one is large.
      if (!ascending) {
        auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (members.size() <= 32) {
          for (std::size_t i = 1; i < members.size(); ++i) {
            auto moving = members[i];
            std::size_t j = i;
            for (; j > 0 && by_name(moving, members[j - 1]); --j) members[j] = members[j - 1];
            members[j] = moving;
          }
        } else {
          std::stable_sort(members.begin(), members.end(), by_name);
        }
      }
      begin_object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        // A repeated name keeps its last value.
        if (!ascending && i + 1 < members.size() && members[i + 1].first == members[i].first) {
          continue;
        }
        key(members[i].first);
        write_element(&members[i].second, depth + 1);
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
    thread_local bool limited = parser.allocate(1 << 16, MAX_DEPTH) == simdjson::SUCCESS;
    if (!limited) return false;
    simdjson::dom::element root;
    auto err =
        parser.parse(simdjson::padded_string_view(text.data(), text.size(), padded_size)).get(root);
    if (err == simdjson::SUCCESS) {
      // One member list per level, sized once: a nested call must not move an outer list.
      if (!scratch_) scratch_ = std::make_unique<Scratch>();
      if (scratch_->levels.size() < MAX_DEPTH + 2) scratch_->levels.resize(MAX_DEPTH + 2);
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
