// JSON values parsed from decrypted payloads and metadata, and the streaming writer of
// the output documents. Objects are held with their members in ascending byte order of
// their names (a repeated name keeps its last value), so writing a parsed value anew
// gives the document's canonical form. Numbers keep their exact integer value when it
// fits 64 bits, otherwise they are doubles written in the shortest round-trip form.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove_shared/util/error.hpp"

namespace kestrove_shared {
class FlushBehind;
}  // namespace kestrove_shared

namespace kestrove_shared::json {

class ArraySlices;
class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members sorted by name (byte order), names unique.
using Object = std::vector<Member>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, Array, Object>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T& get() const {
    return std::get<T>(v_);
  }
  template <typename T>
  T& get() {
    return std::get<T>(v_);
  }
  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// Builds an Object from members in any order: sorted by name, the last of a repeated name wins.
Object make_object(std::vector<Member> members);

// Bytes followed by padding() zeroed bytes, so the JSON reader parses them where they lie.
// Growing leaves the new bytes uninitialised, as they are about to be written over; only
// the padding after the data is ever zero-filled. The data may start past the front of
// the allocation (see narrow), so a record can be decrypted where its envelope lies. A
// default-constructed value holds no buffer at all; any size set, even 0, allocates the
// padding.
class PaddedBytes {
 public:
  PaddedBytes() = default;
  PaddedBytes(PaddedBytes&& other) noexcept
      : owner_(std::move(other.owner_)),
        buffer_(std::exchange(other.buffer_, nullptr)),
        offset_(std::exchange(other.offset_, 0)),
        size_(std::exchange(other.size_, 0)),
        room_(std::exchange(other.room_, 0)),
        in_arena_(std::exchange(other.in_arena_, false)) {}
  PaddedBytes& operator=(PaddedBytes&& other) noexcept {
    if (this == &other) return *this;
    if (in_arena_) return_arena_pages();
    owner_ = std::move(other.owner_);
    buffer_ = std::exchange(other.buffer_, nullptr);
    offset_ = std::exchange(other.offset_, 0);
    size_ = std::exchange(other.size_, 0);
    room_ = std::exchange(other.room_, 0);
    in_arena_ = std::exchange(other.in_arena_, false);
    return *this;
  }
  ~PaddedBytes() {
    if (in_arena_) return_arena_pages();
  }
  static PaddedBytes copy_of(std::span<const std::uint8_t> bytes);

  std::uint8_t* data() { return buffer_ + offset_; }
  const std::uint8_t* data() const { return buffer_ + offset_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data()), size_}; }
  // Bytes readable from data(): the data and its padding (0 without a buffer).
  std::size_t capacity() const { return buffer_ ? size_ + padding_bytes() : 0; }
  // Room for data without a new allocation.
  std::size_t room() const { return room_ - offset_; }

  // The data compared byte for byte; the padding is never part of it.
  friend bool operator==(const PaddedBytes& a, std::span<const std::uint8_t> b) {
    return std::ranges::equal(std::span<const std::uint8_t>(a.data(), a.size()), b);
  }
  friend bool operator==(const PaddedBytes& a, std::string_view b) { return a.text() == b; }

  // Room for `size` bytes of data; the data is kept.
  void reserve(std::size_t size);
  // The data is kept up to the smaller size; bytes beyond the old size are uninitialised.
  void resize(std::size_t size);
  // Keeps only the `size` bytes that start `offset` bytes into the data, without moving
  // them; the bytes after them become the zeroed padding. Requires offset + size <= size().
  void narrow(std::size_t offset, std::size_t size);
  // Drops spare room (one copy of the data).
  void shrink_to_fit();
  // Empties the buffer and moves the data back to the front, keeping all the room, so it
  // can take the next bytes without a new allocation. The old bytes stay in memory.
  void clear();
  // The same, after overwriting the data with zeros: for a buffer that held decrypted
  // bytes and is reused or about to be released.
  void wipe();

 private:
  friend class PaddedArena;
  static std::size_t padding_bytes();
  void reallocate(std::size_t room);
  // Gives the whole pages of this piece's arena slot back to the system: the arena lives
  // as long as its longest-lived piece, and a released piece's memory need not.
  void return_arena_pages();

  // The allocation this buffer lies in (its own, or an arena shared with others).
  std::shared_ptr<std::uint8_t[]> owner_;
  std::uint8_t* buffer_ = nullptr;
  // Where the data starts in the buffer, which holds room_ + padding_bytes() bytes.
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
  // Whether the buffer is a slot of a PaddedArena rather than an allocation of its own.
  bool in_arena_ = false;
};

// One large allocation handed out as PaddedBytes of sizes known in advance, for many
// buffers that live and die together: it is backed by huge pages where the system
// allows, so filling it costs a few page faults instead of one per 4 KiB. Each piece keeps
// the allocation alive, but the pages lying wholly in a piece's slot are returned once the
// piece is released; a piece that outgrows its room moves to an allocation of its own, as
// does a request the arena cannot hold once it is resized.
class PaddedArena {
 public:
  // Room for pieces whose slot_bytes() add up to `bytes`.
  explicit PaddedArena(std::size_t bytes);
  // What a piece with room for `room` bytes of data takes from the arena.
  static std::size_t slot_bytes(std::size_t room);
  // An empty PaddedBytes with room for `room` bytes of data in the arena, or without a
  // buffer when the arena cannot hold it.
  PaddedBytes take(std::size_t room);

 private:
  std::shared_ptr<std::uint8_t[]> memory_;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
};

// Parses `bytes` as one complete JSON document (JSON white space allowed around it).
// Returns nothing when the bytes are not such a document (invalid UTF-8 or JSON, trailing
// data, nesting deeper than 128 levels, a number too large for a double).
// `capacity` may exceed bytes.size() when the buffer already has simdjson's padding
// (SIMDJSON_PADDING bytes) after the data; then no copy is made.
std::optional<Value> parse(std::string_view bytes, std::size_t capacity = 0);
std::optional<Value> parse(const PaddedBytes& bytes);
// Padding simdjson needs after the data of a buffer that is parsed in place.
std::size_t padding();

// The number notation of every document we write: shortest round-trip digits;
// plain decimal for decimal exponents -5 < E <= 16 (integral values get ".0"), otherwise
// scientific ("1e16", "1.5e-7"); non-finite values have no JSON form and give "null".
std::string format_number(double value);
// Appends the canonical text of a string (quotes included, minimal escaping).
void append_quoted(std::string& out, std::string_view text);
// Compact canonical text of a value (no white space), used for fingerprints.
std::string to_compact(const Value& value);

// A JSON text checked and parsed ahead of being written (Writer::json_text takes it), so
// that the parsing can run on another thread than the writing. Its parser is kept text
// after text up to KEPT_CAPACITY: its memory is reused rather than fresh for each, but what
// a larger text needed (several times the text, for dense JSON) goes back once it is done.
// The text must stay in place, unchanged, until it has been written or the next one is
// parsed.
class ParsedText {
 public:
  static constexpr std::size_t KEPT_CAPACITY = std::size_t{4} << 20;

  ParsedText();
  ~ParsedText();
  ParsedText(ParsedText&&) noexcept;
  ParsedText& operator=(ParsedText&&) noexcept;

  // Readies the parser for texts of up to `bytes` bytes (at most KEPT_CAPACITY), so that a
  // run of texts of growing sizes does not set it up anew, in fresh memory, for each one.
  void reserve(std::size_t bytes);
  // Parses `text` by the rules of parse(); `padded_size` as for parse().
  void parse(std::string_view text, std::size_t padded_size = 0);
  // Forgets the last text (and frees a value read by the exact reader, and the parser's
  // memory beyond KEPT_CAPACITY).
  void clear();

 private:
  friend class Writer;
  struct State;
  // Whether `text` is a plain array (or one inside arrays of one element each) every slice of
  // which parses; it is then written the same way.
  bool check_in_slices(std::string_view text, std::size_t padded_size);
  std::unique_ptr<State> state_;
};

// The JSON writer's error: its text is the I/O error's, which it keeps as its cause.
class WriteError {
 public:
  explicit WriteError(IoError io) : io_(std::move(io)) {}
  const std::string& text() const { return io_.text(); }
  const IoError& io() const { return io_; }

 private:
  IoError io_;
};

// Streams a pretty-printed document (two-space indentation) to a file descriptor through a
// buffer, written out in large blocks. The first failed write is remembered; later calls do
// nothing; finish() reports it.
class Writer {
 public:
  explicit Writer(int fd, std::size_t buffer_size = 1 << 20);
  // The file is opened by `open` only when the first bytes go out, so a document that is
  // still being made has no file yet; an error of `open` is then every write's.
  using OpenFile = std::function<std::expected<int, IoError>()>;
  explicit Writer(OpenFile open, std::size_t buffer_size = 1 << 20);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Member name inside an object; the next call writes its value.
  void key(std::string_view name);
  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void number(double d);
  void string(std::string_view text);
  // A string whose content is the Base64 of `bytes`, encoded piecewise.
  void base64_string(std::span<const std::uint8_t> bytes);
  void value(const Value& v);
  // Writes the canonical form of `text` when it is one JSON document (the same rules as
  // parse()), streaming it without building a Value tree; returns false, having written
  // nothing, when it is not. `padded_size` as for parse().
  bool json_text(std::string_view text, std::size_t padded_size = 0);
  // The same for a text parsed beforehand: false, having written nothing, when it was not
  // one JSON document (or nothing was parsed).
  bool json_text(const ParsedText& parsed);

  // Whether the bytes written out count as progress of the current stage (they do unless
  // turned off, for a stage that counts something else while the document is written).
  void count_progress(bool on) { counts_progress_ = on; }
  // For a regular file that sync() makes durable once written: the disk starts on the
  // bytes every few MiB, and they are flushed to it in the background every few tens of
  // MiB, instead of all of them waiting for that final flush.
  void start_writeback_as_written();

  // Flushes the buffer; the first error of any write so far.
  std::expected<void, WriteError> finish();
  // Writes raw bytes after the document (the final newline), flushing them.
  std::expected<void, IoError> write_raw(std::string_view bytes);
  // Makes what was written durable (fsync), after the flushes in the background: the
  // first failure of any of them.
  std::expected<void, IoError> sync();

 private:
  // The most bytes reserved in the buffer at once; longer texts are written piecewise.
  static constexpr std::size_t PIECE = std::size_t{1} << 16;
  // Room for `n` more bytes, at most PIECE, at the end of the buffer (flushing first when
  // they do not fit); commit() then marks the bytes up to `end` written.
  char* room(std::size_t n) {
    if (buffer_.size() - used_ < n) [[unlikely]] {
      flush_buffer();
    }
    return buffer_.data() + used_;
  }
  void commit(const char* end) {
    used_ = static_cast<std::size_t>(end - buffer_.data());
    if (used_ >= buffer_size_) [[unlikely]] {
      flush_buffer();
    }
  }
  void put(std::string_view s) {
    if (s.size() > PIECE) [[unlikely]] {
      return put_long(s);
    }
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    commit(p + s.size());
  }
  void put_long(std::string_view s);
  // A string quoted and escaped, long ones piecewise.
  void put_string(std::string_view s);
  // The separator (when `comma`), the line, the indentation and `name` with its colon.
  void put_member_name(bool comma, std::size_t level, std::string_view name);
  void newline_indent(std::size_t level);
  void before_value();
  void flush_buffer();

  int fd_;
  OpenFile open_;
  // buffer_size_ bytes and room for one more piece; written out once buffer_size_ is reached.
  std::string buffer_;
  std::size_t used_ = 0;
  std::size_t buffer_size_;
  std::string base64_;
  std::optional<IoError> error_;
  // One entry per open container: whether it has any element yet.
  std::vector<bool> has_elements_;
  bool after_key_ = false;
  bool counts_progress_ = true;
  // Bytes written to the file so far, up to where the disk has been asked to take them,
  // and up to where they have been handed to the flush in the background (which exists
  // once writeback as written was asked for).
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;
  std::uint64_t flush_from_ = 0;
  bool writeback_as_written_ = false;
  std::unique_ptr<FlushBehind> flush_behind_;
  // Reused member lists of the objects being written, one per nesting level.
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
  void write_element(const void* element, std::size_t level, std::size_t depth);
  void write_slices(ArraySlices& slices, std::size_t wrappers);
};

}  // namespace kestrove_shared::json
