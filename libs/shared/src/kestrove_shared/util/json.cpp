#include "kestrove_shared/util/json.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/flush_behind.hpp"
#include "kestrove_shared/util/json_slices.hpp"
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
  if (in_arena_) return_arena_pages();
  in_arena_ = false;
  owner_ = std::move(fresh);
  buffer_ = owner_.get();
  offset_ = 0;
  room_ = room;
  size_ = keep;
  std::memset(buffer_ + size_, 0, padding_bytes());
}

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
// Pieces start on cache-line boundaries.
constexpr std::size_t SLOT_ALIGNMENT = 64;
// Pieces with this much room or more take whole pages of their own, so that releasing
// them leaves no page shared with a neighbour behind (nor the huge page around it).
constexpr std::size_t PAGE_BYTES = 4096;
constexpr std::size_t PAGED_SLOT_ROOM = 64 * 1024;

constexpr std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

}  // namespace

void PaddedBytes::return_arena_pages() {
  // Only pages no other slot reaches into; the arena was mapped by mmap, so the range is
  // anonymous memory that reads back as zeros if it is ever touched again.
  static const auto PAGE = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buffer_);
  std::uintptr_t end = start + room_ + padding_bytes();
  if (room_ >= PAGED_SLOT_ROOM) end = round_up(end, PAGE_BYTES);
  const auto from = (start + PAGE - 1) & ~(PAGE - 1);
  const auto to = end & ~(PAGE - 1);
  if (to <= from) return;
  // Advice only: should it fail, the pages go when the arena does. The range first leaves
  // huge-page service: otherwise the kernel's background collapsing may fill the huge page
  // around it again, making the released pages resident (as zeros) once more.
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_NOHUGEPAGE);
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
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

void PaddedBytes::clear() {
  if (!buffer_) return;
  offset_ = 0;
  size_ = 0;
  std::memset(buffer_, 0, padding_bytes());
}

void PaddedBytes::wipe() {
  if (!buffer_) return;
  ::explicit_bzero(data(), size_);
  clear();
}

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
  // A paged slot may also need the gap up to the next page boundary.
  if (room >= PAGED_SLOT_ROOM) {
    return round_up(room + PaddedBytes::padding_bytes(), PAGE_BYTES) + PAGE_BYTES - SLOT_ALIGNMENT;
  }
  return round_up(room + PaddedBytes::padding_bytes(), SLOT_ALIGNMENT);
}

PaddedBytes PaddedArena::take(std::size_t room) {
  PaddedBytes out;
  const bool paged = room >= PAGED_SLOT_ROOM;
  const std::size_t start = paged ? round_up(used_, PAGE_BYTES) : used_;
  const std::size_t span =
      round_up(room + PaddedBytes::padding_bytes(), paged ? PAGE_BYTES : SLOT_ALIGNMENT);
  // Outside the arena nothing is reserved: the caller's first resize allocates.
  if (!memory_ || start > size_ || span > size_ - start) return out;
  out.owner_ = memory_;
  out.buffer_ = memory_.get() + start;
  out.room_ = room;
  out.in_arena_ = true;
  std::memset(out.buffer_, 0, PaddedBytes::padding_bytes());
  used_ = start + span;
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
    if (copy.data() == nullptr && !bytes.empty()) throw std::bad_alloc();
    input = copy;
  }
  od::document doc;
  // As for the parse ahead: no memory is not "not JSON".
  if (const auto err = parser.iterate(input).get(doc); err != simdjson::SUCCESS) {
    if (err == simdjson::MEMALLOC) throw std::bad_alloc();
    return std::nullopt;
  }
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

// Bit 7 of each byte of `word` set where that byte needs escaping (below 0x20, '"' or
// '\\'). Only the lowest set bit is exact: a borrow can flag a byte above a true hit.
inline std::uint64_t escape_bits(std::uint64_t word) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  auto zero_bytes = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
  const std::uint64_t control = (word - 0x20 * ONES) & ~word & HIGHS;
  return control | zero_bytes(word ^ (0x22 * ONES)) | zero_bytes(word ^ (0x5C * ONES));
}

inline bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// Offset of the first byte of `text` from `from` on that needs escaping, or text.size().
// Sixteen bytes at a time where the processor has SSE2, then eight, then one.
inline std::size_t next_escape(std::string_view text, std::size_t from) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // v <= 0x1f (unsigned) exactly where min(v, 0x1f) == v.
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
    if (const int mask = _mm_movemask_epi8(hits); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  if (i < n && n >= 16) {
    // The last sixteen bytes, overlapping some already scanned: the compares are exact per
    // byte, so dropping the bits of the bytes before `i` leaves the first hit from `i` on.
    const std::size_t last = n - 16;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + last));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)) >> (i - last);
    return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (const std::uint64_t bits = escape_bits(word); bits != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(__builtin_ctzll(bits)) / 8;
      } else {
        break;
      }
    }
  }
  for (; i < n; ++i) {
    if (needs_escape(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

// Writes the escape sequence of `c` at `out`; returns its end (at most 6 bytes on).
inline char* write_escape(char* out, unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\r':
      short_form = 'r';
      break;
    default:
      break;
  }
  if (short_form != 0) {
    out[0] = '\\';
    out[1] = short_form;
    return out + 2;
  }
  const char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
  std::memcpy(out, u, sizeof u);
  return out + 6;
}

// The most bytes the escaped form of `n` bytes can take.
constexpr std::size_t escaped_bound(std::size_t n) {
  return 6 * n;
}

// Writes the escaped content of `text` at `out` (room for escaped_bound(text.size())
// bytes), copying unescaped runs whole; returns the end.
inline char* write_escaped(char* out, std::string_view text) {
  std::size_t run = 0;
  for (;;) {
    const std::size_t at = next_escape(text, run);
    std::memcpy(out, text.data() + run, at - run);
    out += at - run;
    if (at == text.size()) return out;
    out = write_escape(out, static_cast<unsigned char>(text[at]));
    run = at + 1;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  // Piecewise, so a long string never needs room for six times its size at once.
  constexpr std::size_t CHUNK = 4096;
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size(); pos += CHUNK) {
    const std::string_view piece = text.substr(pos, CHUNK);
    const std::size_t start = out.size();
    out.resize(start + escaped_bound(piece.size()));
    out.resize(static_cast<std::size_t>(write_escaped(out.data() + start, piece) - out.data()));
  }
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

namespace {

// Source bytes of a string escaped per piece of the buffer.
constexpr std::size_t STRING_CHUNK = (std::size_t{1} << 16) / 6 - 1;

// A member name's first eight bytes, zero-padded, as a big-endian number: comparing two
// of these orders names as their bytes do, except that equal prefixes need the full names.
inline std::uint64_t name_prefix(std::string_view name) {
  std::uint64_t word = 0;
  if (name.size() >= 8) {
    std::memcpy(&word, name.data(), 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
  }
  return word;
}

}  // namespace

// Members of the objects being written, one list per nesting level, kept between
// objects so that writing allocates nothing once the lists have grown.
struct Writer::Scratch {
  struct Member {
    std::uint64_t prefix;
    std::string_view name;
    simdjson::dom::element value;

    bool operator<(const Member& other) const {
      return prefix != other.prefix ? prefix < other.prefix : name < other.name;
    }
    bool same_name(const Member& other) const {
      return prefix == other.prefix && name == other.name;
    }
  };
  // The names of an object in the order they arrived, and how the object is written: the
  // members in name order (a repeated name's earlier values dropped), each with its line
  // up to the value (comma, indentation, name, colon) for one indentation.
  struct Shape {
    std::vector<std::uint64_t> prefixes;
    std::vector<std::uint32_t> sizes;
    std::string tails;  // the bytes of each name after its first eight
    std::vector<std::uint32_t> order;
    // Followed by LINE_COPY spare bytes, so any line can be copied LINE_COPY bytes at once.
    std::string lines;
    std::vector<std::size_t> line_ends;
    std::size_t level = SIZE_MAX;
    static constexpr std::size_t LINE_COPY = 32;

    bool matches(const std::vector<Member>& members, std::size_t at_level) const {
      if (level != at_level || members.size() != prefixes.size()) return false;
      std::size_t tail_at = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        // The prefix and size are the whole name up to eight bytes; past that, the rest.
        const std::string_view name = members[i].name;
        if (prefixes[i] != members[i].prefix || sizes[i] != name.size()) return false;
        if (name.size() > 8) {
          if (std::memcmp(tails.data() + tail_at, name.data() + 8, name.size() - 8) != 0) {
            return false;
          }
          tail_at += name.size() - 8;
        }
      }
      return true;
    }

    void build(const std::vector<Member>& members, std::size_t at_level) {
      level = at_level;
      prefixes.clear();
      sizes.clear();
      tails.clear();
      order.clear();
      for (std::uint32_t i = 0; i < members.size(); ++i) {
        prefixes.push_back(members[i].prefix);
        sizes.push_back(static_cast<std::uint32_t>(members[i].name.size()));
        if (members[i].name.size() > 8) tails.append(members[i].name.substr(8));
        order.push_back(i);
      }
      // Stable, so a repeated name's last value comes last. Objects are mostly small:
      // insertion sort, without the temporary buffer of std::stable_sort, unless large.
      auto by_name = [&](std::uint32_t a, std::uint32_t b) { return members[a] < members[b]; };
      if (order.size() <= 32) {
        for (std::size_t i = 1; i < order.size(); ++i) {
          const std::uint32_t moving = order[i];
          std::size_t j = i;
          for (; j > 0 && by_name(moving, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = moving;
        }
      } else {
        std::stable_sort(order.begin(), order.end(), by_name);
      }
      std::size_t kept = 0;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && members[order[i + 1]].same_name(members[order[i]])) continue;
        order[kept++] = order[i];
      }
      order.resize(kept);
      lines.clear();
      line_ends.clear();
      for (const std::uint32_t i : order) {
        lines += ",\n";
        lines.append(2 * (level + 1), ' ');
        append_quoted(lines, members[i].name);
        lines += ": ";
        line_ends.push_back(lines.size());
      }
      lines.append(LINE_COPY, ' ');
    }
  };
  // Records mostly repeat a few shapes of object, often alternating (a change row with or
  // without its value): the last few shapes of each nesting level are kept, so most objects
  // are written without comparing or escaping their names again.
  static constexpr std::size_t SHAPES = 4;
  struct Level {
    std::vector<Member> members;
    std::array<Shape, SHAPES> shapes;
    std::size_t last = 0;  // the shape that matched last, tried first
    std::size_t next = 0;  // the shape replaced next
  };
  std::vector<Level> levels;
};

Writer::~Writer() = default;

Writer::Writer(int fd, std::size_t buffer_size)
    : fd_(fd), buffer_(buffer_size + PIECE, '\0'), buffer_size_(buffer_size) {}

Writer::Writer(OpenFile open, std::size_t buffer_size) : Writer(-1, buffer_size) {
  open_ = std::move(open);
}

namespace {
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{8} << 20;
constexpr std::uint64_t FLUSH_STEP = std::uint64_t{32} << 20;
}  // namespace

void Writer::start_writeback_as_written() {
  writeback_as_written_ = true;
  if (fd_ >= 0) flush_behind_ = std::make_unique<FlushBehind>(fd_);
}

std::expected<void, IoError> Writer::sync() {
  if (flush_behind_) {
    if (int err = flush_behind_->finish(); err != 0) {
      return std::unexpected(IoError::from_errno(err));
    }
  }
  if (::fsync(fd_) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

void Writer::flush_buffer() {
  if (open_ && !error_) {
    auto opened = std::exchange(open_, nullptr)();
    if (opened) {
      fd_ = *opened;
      if (writeback_as_written_) start_writeback_as_written();
    } else {
      error_ = std::move(opened.error());
    }
  }
  std::size_t done = 0;
  while (!error_ && done < used_) {
    ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = IoError::from_errno(errno);
    } else if (n == 0) {
      error_ = IoError::message(IoError::Kind::Other, "failed to write whole buffer");
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (counts_progress_) progress::advance(done);
  written_ += done;
  if (flush_behind_ && written_ - writeback_from_ >= WRITEBACK_STEP) {
    // Without waiting: the final fsync finds most pages already on their way, so the
    // disk works while the rest of the document is made. A failure shows at sync().
    (void)::sync_file_range(fd_, static_cast<off64_t>(writeback_from_),
                            static_cast<off64_t>(written_ - writeback_from_),
                            SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_;
    if (written_ - flush_from_ >= FLUSH_STEP) {
      flush_behind_->request();
      flush_from_ = written_;
    }
  }
  // After a failed write the buffer keeps taking bytes, which are dropped here.
  used_ = 0;
}

void Writer::put_long(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size(); pos += PIECE) {
    const std::size_t n = std::min(PIECE, s.size() - pos);
    char* p = room(n);
    std::memcpy(p, s.data() + pos, n);
    commit(p + n);
  }
}

void Writer::put_string(std::string_view s) {
  if (s.size() <= STRING_CHUNK) {
    char* p = room(escaped_bound(s.size()) + 2);
    *p++ = '"';
    p = write_escaped(p, s);
    *p++ = '"';
    commit(p);
    return;
  }
  put("\"");
  for (std::size_t pos = 0; pos < s.size(); pos += STRING_CHUNK) {
    char* p = room(escaped_bound(STRING_CHUNK));
    commit(write_escaped(p, s.substr(pos, STRING_CHUNK)));
  }
  put("\"");
}

namespace {
constexpr char SIXTEEN_SPACES[] = "                ";

// Writes `count` spaces at `out` in sixteen-byte stores, which may write up to 15 more
// (room for count + 16 bytes is needed); returns the end of the `count`.
inline char* write_spaces(char* out, std::size_t count) {
  for (std::size_t i = 0; i < count; i += 16) std::memcpy(out + i, SIXTEEN_SPACES, 16);
  return out + count;
}
}  // namespace

void Writer::newline_indent(std::size_t level) {
  constexpr std::size_t STEP = 256;
  std::size_t spaces = 2 * level;
  char* p = room(STEP + 17);
  *p++ = '\n';
  for (;;) {
    const std::size_t now = std::min(spaces, STEP);
    commit(write_spaces(p, now));
    spaces -= now;
    if (spaces == 0) return;
    p = room(STEP + 16);
  }
}

void Writer::put_member_name(bool comma, std::size_t level, std::string_view name) {
  const std::size_t indent = 2 * level;
  if (escaped_bound(name.size()) + indent + 24 <= PIECE) {
    // Separator, line, indentation, name and colon in one go.
    char* p = room(escaped_bound(name.size()) + indent + 24);
    *p = ',';
    p += comma ? 1 : 0;
    *p++ = '\n';
    p = write_spaces(p, indent);
    *p++ = '"';
    p = write_escaped(p, name);
    std::memcpy(p, "\": ", 3);
    commit(p + 3);
    return;
  }
  if (comma) put(",");
  newline_indent(level);
  put_string(name);
  put(": ");
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_.empty()) return;
  if (has_elements_.back()) put(",");
  has_elements_.back() = true;
  newline_indent(has_elements_.size());
}

void Writer::key(std::string_view name) {
  bool comma = false;
  if (!has_elements_.empty()) {
    comma = has_elements_.back();
    has_elements_.back() = true;
  }
  put_member_name(comma, has_elements_.size(), name);
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  put("{");
  has_elements_.push_back(false);
}

void Writer::end_object() {
  bool any = has_elements_.back();
  has_elements_.pop_back();
  if (any) newline_indent(has_elements_.size());
  put("}");
}

void Writer::begin_array() {
  before_value();
  put("[");
  has_elements_.push_back(false);
}

void Writer::end_array() {
  bool any = has_elements_.back();
  has_elements_.pop_back();
  if (any) newline_indent(has_elements_.size());
  put("]");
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
  char* p = room(24);
  commit(std::to_chars(p, p + 24, i).ptr);
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char* p = room(24);
  commit(std::to_chars(p, p + 24, u).ptr);
}

void Writer::number(double d) {
  before_value();
  char text[48];
  put(std::string_view(text, format_number_into(text, d)));
}

void Writer::string(std::string_view text) {
  before_value();
  put_string(text);
}

void Writer::base64_string(std::span<const std::uint8_t> bytes) {
  before_value();
  put("\"");
  constexpr std::size_t CHUNK = 3 * (1 << 14);  // a multiple of 3: no padding inside
  for (std::size_t pos = 0; pos < bytes.size() && !error_; pos += CHUNK) {
    base64_.clear();
    base64::encode_append(base64_, bytes.subspan(pos, std::min(CHUNK, bytes.size() - pos)));
    put(base64_);
  }
  put("\"");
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

// Writes a parsed element whose line is indented `level` steps; separators and the line
// before it are the caller's. `depth` picks the member list of its nesting level.
void Writer::write_element(const void* raw, std::size_t level, std::size_t depth) {
  const auto& e = *static_cast<const simdjson::dom::element*>(raw);
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      put("[");
      bool any = false;
      const simdjson::dom::array arr = e.get_array().value_unsafe();
      for (simdjson::dom::element child : arr) {
        if (any) put(",");
        any = true;
        newline_indent(level + 1);
        write_element(&child, level + 1, depth + 1);
      }
      if (any) newline_indent(level);
      put("]");
      return;
    }
    case simdjson::dom::element_type::OBJECT: {
      Scratch::Level& lv = scratch_->levels[depth];
      auto& members = lv.members;
      members.clear();
      const simdjson::dom::object obj = e.get_object().value_unsafe();
      for (auto field : obj) members.push_back({name_prefix(field.key), field.key, field.value});
      Scratch::Shape* shape = nullptr;
      for (std::size_t t = 0; t < Scratch::SHAPES && shape == nullptr; ++t) {
        const std::size_t k = (lv.last + t) % Scratch::SHAPES;
        if (lv.shapes[k].matches(members, level)) {
          shape = &lv.shapes[k];
          lv.last = k;
        }
      }
      if (shape == nullptr) {
        lv.last = lv.next;
        lv.next = (lv.next + 1) % Scratch::SHAPES;
        shape = &lv.shapes[lv.last];
        shape->build(members, level);
      }
      put("{");
      // The first member's line goes without the comma.
      std::size_t line_start = 1;
      for (std::size_t k = 0; k < shape->order.size(); ++k) {
        const std::size_t line_size = shape->line_ends[k] - line_start;
        if (line_size <= Scratch::Shape::LINE_COPY) [[likely]] {
          // A fixed-size copy, the bytes past the line written over by what follows.
          char* p = room(Scratch::Shape::LINE_COPY);
          std::memcpy(p, shape->lines.data() + line_start, Scratch::Shape::LINE_COPY);
          commit(p + line_size);
        } else {
          put(std::string_view(shape->lines).substr(line_start, line_size));
        }
        line_start = shape->line_ends[k];
        write_element(&members[shape->order[k]].value, level + 1, depth + 1);
      }
      if (!shape->order.empty()) newline_indent(level);
      put("}");
      return;
    }
    case simdjson::dom::element_type::INT64: {
      char* p = room(24);
      commit(std::to_chars(p, p + 24, e.get_int64().value_unsafe()).ptr);
      return;
    }
    case simdjson::dom::element_type::UINT64: {
      char* p = room(24);
      commit(std::to_chars(p, p + 24, e.get_uint64().value_unsafe()).ptr);
      return;
    }
    case simdjson::dom::element_type::DOUBLE: {
      char text[48];
      put(std::string_view(text, format_number_into(text, e.get_double().value_unsafe())));
      return;
    }
    case simdjson::dom::element_type::STRING:
      put_string(e.get_string().value_unsafe());
      return;
    case simdjson::dom::element_type::BOOL:
      put(e.get_bool().value_unsafe() ? "true" : "false");
      return;
    case simdjson::dom::element_type::NULL_VALUE:
      put("null");
      return;
  }
}

struct ParsedText::State {
  enum class Outcome { None, Element, Sliced, Tree, NotJson };
  simdjson::dom::parser parser;
  // Whether the parser could be set up with the depth limit (only memory can refuse it).
  bool limited = parser.allocate(1 << 16, MAX_DEPTH) == simdjson::SUCCESS;
  Outcome outcome = Outcome::None;
  simdjson::dom::element root;
  // A large array, checked a slice at a time and written the same way: parsed whole, a
  // dense one would take many times its text.
  std::optional<ArraySlices> slices;
  std::size_t wrappers = 0;  // arrays of one element each around the sliced one
  std::optional<Value> tree;
};

namespace {

// Arrays longer than this are checked and written in slices of about SLICE_BYTES.
constexpr std::size_t SLICED_ABOVE = ParsedText::KEPT_CAPACITY;
constexpr std::size_t SLICE_BYTES = std::size_t{1} << 20;

}  // namespace

ParsedText::ParsedText() : state_(std::make_unique<State>()) {}
ParsedText::~ParsedText() = default;
ParsedText::ParsedText(ParsedText&&) noexcept = default;
ParsedText& ParsedText::operator=(ParsedText&&) noexcept = default;

void ParsedText::reserve(std::size_t bytes) {
  bytes = std::min(bytes, KEPT_CAPACITY);
  if (!state_->limited || state_->parser.capacity() >= bytes) return;
  // Should it fail, the parser grows as the texts come, as it would have.
  const auto ignored = state_->parser.allocate(bytes, MAX_DEPTH);
  (void)ignored;
}

void ParsedText::clear() {
  State& s = *state_;
  s.outcome = State::Outcome::None;
  s.tree.reset();
  s.slices.reset();
  if (s.parser.capacity() > KEPT_CAPACITY) {
    s.parser = simdjson::dom::parser();
    s.limited = s.parser.allocate(1 << 16, MAX_DEPTH) == simdjson::SUCCESS;
  }
}

void ParsedText::parse(std::string_view text, std::size_t padded_size) {
  State& s = *state_;
  clear();
  s.outcome = State::Outcome::NotJson;
  if (padded_size >= text.size() + simdjson::SIMDJSON_PADDING && !may_hold_negative_zero(text)) {
    // Memory the parser cannot get ends the run as running out of memory does anywhere:
    // taking the text for "not JSON" would write it in another form and report success.
    if (!s.limited) s.limited = s.parser.allocate(1 << 16, MAX_DEPTH) == simdjson::SUCCESS;
    if (!s.limited) throw std::bad_alloc();
    if (text.size() > SLICED_ABOVE && check_in_slices(text, padded_size)) return;
    const auto err =
        s.parser.parse(simdjson::padded_string_view(text.data(), text.size(), padded_size))
            .get(s.root);
    if (err == simdjson::SUCCESS) {
      s.outcome = State::Outcome::Element;
      return;
    }
    if (err == simdjson::MEMALLOC) throw std::bad_alloc();
    // Only integers beyond 64 bits need the exact reader; every other fault means "not JSON".
    if (err != simdjson::NUMBER_ERROR) return;
  }
  s.tree = json::parse(text, padded_size);
  if (s.tree) s.outcome = State::Outcome::Tree;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How many arrays of one element each seem to wrap the innermost array of `text`, as far as
// the brackets at both ends tell: "[[[0, 0]]]" two. The slices of the inner array show
// whether they are what they seem ("[[0], [0]]" is not).
std::size_t wrapping_arrays(std::string_view text) {
  std::size_t open = 0;
  for (std::size_t i = 0; i < text.size() && (text[i] == '[' || is_space(text[i])); ++i) {
    open += text[i] == '[';
  }
  std::size_t close = 0;
  for (std::size_t i = text.size(); i > 0 && (text[i - 1] == ']' || is_space(text[i - 1])); --i) {
    close += text[i - 1] == ']';
  }
  const std::size_t both = std::min(open, close);
  return both > 1 ? both - 1 : 0;
}

// `text` without its first `n` opening and last `n` closing brackets.
std::string_view unwrapped(std::string_view text, std::size_t n) {
  std::size_t begin = 0;
  for (std::size_t seen = 0; seen < n; ++begin) seen += text[begin] == '[';
  std::size_t end = text.size();
  for (std::size_t seen = 0; seen < n;) seen += text[--end] == ']';
  return text.substr(begin, end - begin);
}

}  // namespace

bool ParsedText::check_in_slices(std::string_view text, std::size_t padded_size) {
  State& s = *state_;
  // An array inside arrays of one element each (a deep payload) is sliced at the innermost;
  // failing that, at the outermost.
  std::size_t wrappers = wrapping_arrays(text);
  if (wrappers >= MAX_DEPTH) wrappers = 0;
  for (const std::size_t n : {wrappers, std::size_t{0}}) {
    // The inner array's slices are copied: what follows it is no padding.
    s.slices.emplace(unwrapped(text, n), SLICE_BYTES, n == 0 ? padded_size : 0, MAX_DEPTH - n);
    while (true) {
      auto slice = s.slices->next();
      if (!slice) break;
      if (!*slice) {
        s.wrappers = n;
        s.outcome = State::Outcome::Sliced;
        return true;
      }
    }
    s.slices.reset();
    if (n == 0) break;
  }
  // Not a plain array, or a fault somewhere: the whole text's parse gives the verdict.
  return false;
}

void Writer::write_slices(ArraySlices& slices, std::size_t wrappers) {
  // As write_element writes arrays: the ones of one element around, then the sliced one with
  // its elements taken from one slice after another.
  const std::size_t outer = has_elements_.size();
  for (std::size_t i = 0; i < wrappers; ++i) {
    put("[");
    newline_indent(outer + i + 1);
  }
  const std::size_t level = outer + wrappers;
  put("[");
  bool any = false;
  slices.rewind();
  while (true) {
    auto slice = slices.next();
    // The text was checked whole; only memory, which throws, can fail the walk again.
    if (!slice || !*slice) break;
    for (simdjson::dom::element child : **slice) {
      if (any) put(",");
      any = true;
      newline_indent(level + 1);
      write_element(&child, level + 1, wrappers + 1);
    }
  }
  if (any) newline_indent(level);
  put("]");
  for (std::size_t i = wrappers; i-- > 0;) {
    newline_indent(outer + i);
    put("]");
  }
}

bool Writer::json_text(const ParsedText& parsed) {
  ParsedText::State& s = *parsed.state_;
  // One member list per level, sized once: a nested call must not move an outer list.
  if ((s.outcome == ParsedText::State::Outcome::Element ||
       s.outcome == ParsedText::State::Outcome::Sliced) &&
      (!scratch_ || scratch_->levels.size() < MAX_DEPTH + 2)) {
    if (!scratch_) scratch_ = std::make_unique<Scratch>();
    scratch_->levels.resize(MAX_DEPTH + 2);
  }
  switch (s.outcome) {
    case ParsedText::State::Outcome::Element:
      before_value();
      write_element(&s.root, has_elements_.size(), 0);
      return true;
    case ParsedText::State::Outcome::Sliced:
      before_value();
      write_slices(*s.slices, s.wrappers);
      return true;
    case ParsedText::State::Outcome::Tree:
      value(*s.tree);
      return true;
    case ParsedText::State::Outcome::None:
    case ParsedText::State::Outcome::NotJson:
      return false;
  }
  return false;
}

bool Writer::json_text(std::string_view text, std::size_t padded_size) {
  // One parser per thread, reused text after text.
  thread_local ParsedText parsed;
  parsed.parse(text, padded_size);
  const bool written = json_text(parsed);
  parsed.clear();
  return written;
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
