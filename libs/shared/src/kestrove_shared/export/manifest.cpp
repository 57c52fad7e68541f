// Typed reader of the manifest and signature documents over simdjson's On-Demand API.
// Each record is described once by a table of its fields (JSON key, presence, member);
// one generic reader walks the object form or the positional array form with that table.
// Values of unknown keys are walked completely, so a malformed value is an error even
// where nobody reads it. Faults carry a pointer into the input, turned into a line and
// column only when reading fails.
#include "kestrove_shared/export/manifest.hpp"

#include <simdjson.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "kestrove_shared/util/text.hpp"

namespace kestrove_shared::export_ {

std::string ReaderError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

namespace od = simdjson::ondemand;

// Containers may nest 128 deep and the 129th is refused. Records, sequences and skipped values all
// recurse on the call stack, so this bounds the stack a document can use.
constexpr std::size_t MAX_DEPTH = 128;

// The four characters JSON counts as white space. std::isspace would also take vertical tab and
// form feed, and depends on the locale.
bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// These two traits let Reader::read choose its branch from a member's type at compile time.
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

// Splits a pointer to member into its record and the member's type. The primary template has no
// body, so passing anything but a member pointer to field<> does not compile.
template <typename T>
struct member_traits;
template <typename C, typename T>
struct member_traits<T C::*> {
  using record = C;
  using type = T;
};

// The name that faults give to the expected type, as in "expected u32". A record member of another
// integer type needs its own line here.
template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

class Reader;

// One row of a record's table. The member's type is hidden behind a plain function pointer, so
// rows for members of different types fit in one array.
template <typename Rec>
struct FieldShape {
  std::string_view key;
  bool required;
  bool (*read)(Reader&, od::value&, Rec&);
};

// The order of `fields` is part of the format: position i of the array form goes into fields[i].
// The object form finds its row by key, so there the order only settles which missing field is
// reported first.
template <typename Rec>
struct RecordShape {
  std::string_view expecting;    // "struct X"
  std::string_view with_length;  // "struct X with N elements"
  std::size_t min_length;        // shortest array form accepted
  std::span<const FieldShape<Rec>> fields;
};

// Declared ahead of Reader because its templates look up SHAPE<Rec>, and defined after it because
// the table rows call Reader::read.
template <typename Rec>
extern const RecordShape<Rec> SHAPE;

// A JSON number as the document wrote it.
struct Number {
  // Tells which one of i, u and d holds the value; the other two mean nothing. simdjson gives
  // Unsigned for integers above the signed 64-bit range, so 5 arrives as Signed.
  enum class Kind { Signed, Unsigned, Float } kind = Kind::Signed;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// An integer without fraction or exponent, too long for 64 bits: still JSON, read as
// the nearest double (it can only be out of range for any field).
bool is_big_integer(std::string_view t) {
  // The sign goes first so that digits alone are counted. The limit is 19 and not 20 because of
  // the negative side: -9223372036854775809 has 19 digits and already misses the signed range by
  // one.
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  // A leading zero is refused too, since JSON does not allow it in a longer integer.
  if (t.size() < 19 || t.front() == '0') return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string format_float(double d) {
  // Plain decimal, shortest round-trip digits, always with a decimal point.
  char buf[512];
  // Fixed notation of a double can need over 300 characters, for very large and very small values
  // alike, and 512 leaves room for each. 1e3 comes out as "1000" and leaves here as "1000.0", so
  // it can't be mistaken for an integer in a message.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Walks one document, front to back, into a record. Methods that return bool record a fault before
// returning false, and callers pass that false straight up. simdjson's On-Demand iterator moves
// forward, so values have to be read in document order. After a fault the depth is not wound back,
// so a Reader serves for one read_root call.
class Reader {
 public:
  Reader(const char* begin, std::size_t size, od::document& doc)
      : begin_(begin), end_(begin + size), doc_(doc) {}

  const char* fault_at() const { return fault_at_; }
  std::string& fault_description() { return fault_; }

  // Returns false so that callers can write `return fail(...)`. The pointer is into the buffer
  // simdjson reads, which parse_document later maps back to the caller's input.
  bool fail(std::string description, const char* at) {
    fault_ = std::move(description);
    fault_at_ = at;
    return false;
  }

  // A fault of the JSON text itself, found by simdjson while iterating.
  bool fail_syntax(simdjson::error_code e, const char* at = nullptr) {
    // Callers without a value or key to point at, such as a loop whose next element failed, get
    // the iterator's current place.
    if (at == nullptr) at = here();
    switch (e) {
      case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
        // Reported at the end of the input whatever `at` says. parse_document recognises this
        // fault by exactly this text and position and then calls explain_incomplete, so the
        // wording must stay the same in both places.
        return fail("EOF while parsing a list or object", end_);
      case simdjson::NUMBER_ERROR:
        return fail("invalid number", at);
      case simdjson::STRING_ERROR:
        return fail("invalid string escape", at);
      // In the calls that reach this point these codes mean that the token does not form a JSON
      // value, for instance a misspelt `true`.
      case simdjson::INCORRECT_TYPE:
      case simdjson::T_ATOM_ERROR:
      case simdjson::F_ATOM_ERROR:
      case simdjson::N_ATOM_ERROR:
        return fail("expected value", at);
      default:
        return fail(simdjson::error_message(e), at);
    }
  }

  // Where the iterator stands: the next token, or the end of the input.
  const char* here() {
    // current_location gives an error once no token is left, which is how the end of the input is
    // recognised.
    const char* loc = nullptr;
    if (doc_.current_location().get(loc) != simdjson::SUCCESS) return end_;
    return loc;
  }

  // The closing bracket just consumed: the last non-space byte before the next token.
  const char* closing_bracket() {
    // Works only directly after the loop over a container has ended, while the iterator stands
    // just behind the bracket. For `{"a":1} , 2` it starts at the comma, steps back over the space
    // and returns the address of `}`.
    const char* p = here();
    while (p > begin_ && is_json_space(p[-1])) --p;
    return p > begin_ ? p - 1 : p;
  }

  bool enter(const char* at) {
    // Counts the container before checking, so each successful enter needs one leave on the path
    // that succeeds. `at` is the opening bracket of the container that went too deep.
    if (++depth_ > MAX_DEPTH) return fail("recursion limit exceeded", at);
    return true;
  }
  void leave() { --depth_; }

  // ----------------------------------------------------------------------------------
  // Scalars

  template <typename V>
  bool read_number(V& v, Number& n, const char* at) {
    // V is an od::value, or the od::document itself when the root is a scalar.
    od::number num;
    auto err = v.get_number().get(num);
    if (err == simdjson::SUCCESS) {
      switch (num.get_number_type()) {
        case od::number_type::signed_integer:
          n.kind = Number::Kind::Signed;
          n.i = num.get_int64();
          return true;
        case od::number_type::unsigned_integer:
          n.kind = Number::Kind::Unsigned;
          n.u = num.get_uint64();
          return true;
        case od::number_type::floating_point_number:
          n.kind = Number::Kind::Float;
          n.d = num.get_double();
          return true;
      }
    }
    // simdjson could not deliver the number. Cut the token out by hand, up to white space, a comma
    // or a closing bracket, to tell an integer too long for 64 bits from a malformed number. The
    // view ends at end_, so padding is not taken for input.
    std::string_view token(at, static_cast<std::size_t>(end_ - at));
    std::size_t len = 0;
    while (len < token.size() && !is_json_space(token[len]) && token[len] != ',' &&
           token[len] != '}' && token[len] != ']') {
      ++len;
    }
    token = token.substr(0, len);
    // 20000000000000000000 passes and goes on as the double 2e19, while `12x` stops here as an
    // invalid number.
    if (!is_big_integer(token)) return fail_syntax(simdjson::NUMBER_ERROR, at);
    double d = 0;
    auto res = std::from_chars(token.data(), token.data() + token.size(), d);
    // An integer of some 400 digits exceeds even a double and ends here.
    if (res.ec != std::errc() || !std::isfinite(d)) return fail("number out of range", at);
    n.kind = Number::Kind::Float;
    n.d = d;
    return true;
  }

  // The words naming a JSON value in a type or value fault ("integer `5`", "map", ...).
  // Scalars are read (and so checked); containers are not entered.
  template <typename V>
  bool describe(V& v, od::json_type type, const char* at, std::string& out) {
    // simdjson takes the type from the first character of the token, so a scalar must still be
    // read to know that it is well formed. skip relies on this check and discards the text.
    switch (type) {
      case od::json_type::array:
        out = "sequence";
        return true;
      case od::json_type::object:
        out = "map";
        return true;
      case od::json_type::string: {
        std::string_view s;
        if (auto e = v.get_string().get(s)) return fail_syntax(e, at);
        out = "string " + text::quote_for_message(s);
        return true;
      }
      case od::json_type::number: {
        Number n;
        if (!read_number(v, n, at)) return false;
        out = describe_number(n);
        return true;
      }
      case od::json_type::boolean: {
        bool b = false;
        if (auto e = v.get_bool().get(b)) return fail_syntax(e, at);
        out = b ? "boolean `true`" : "boolean `false`";
        return true;
      }
      case od::json_type::null: {
        bool is_null = false;
        // A token such as `nul` also has type null, because it starts with n; is_null looks at the
        // whole word.
        if (v.is_null().get(is_null) != simdjson::SUCCESS || !is_null) {
          return fail_syntax(simdjson::N_ATOM_ERROR, at);
        }
        out = "null";
        return true;
      }
    }
    // Reached for a type that the switch does not list.
    return fail_syntax(simdjson::TAPE_ERROR, at);
  }

  static std::string describe_number(const Number& n) {
    switch (n.kind) {
      case Number::Kind::Signed:
        return "integer `" + std::to_string(n.i) + "`";
      case Number::Kind::Unsigned:
        return "integer `" + std::to_string(n.u) + "`";
      case Number::Kind::Float:
        return "floating point `" + format_float(n.d) + "`";
    }
    return {};
  }

  template <typename V>
  bool invalid_type(V& v, od::json_type type, std::string_view expected, const char* at) {
    std::string found;
    // A malformed value is reported as a syntax fault by describe, ahead of any complaint about
    // its type. Both ways out return false.
    if (!describe(v, type, at, found)) return false;
    return fail("invalid type: " + found + ", expected " + std::string(expected), at);
  }

  // Accepts integers that fit T exactly, without rounding or wrapping. For a u8, 300 gives
  // "invalid value: integer `300`, expected u8", and 5.0 gives "invalid type: floating point
  // `5.0`, expected u8".
  template <typename T>
  bool read_integer(od::value& v, T& out) {
    // Taken before the value is read, while its token is still at hand for a fault.
    const char* at = v.raw_json_token().data();
    od::json_type type;
    if (auto e = v.type().get(type)) return fail_syntax(e, at);
    if (type != od::json_type::number) return invalid_type(v, type, integer_name<T>(), at);
    Number n;
    if (!read_number(v, n, at)) return false;
    bool in_range = false;
    switch (n.kind) {
      // Integers beyond 64 bits arrive here as well, since read_number turns them into doubles:
      // 20000000000000000000 is described as floating point `20000000000000000000.0`.
      case Number::Kind::Float:
        return invalid_type(v, type, integer_name<T>(), at);
      case Number::Kind::Signed:
        // std::in_range compares by value across signedness, so -1 does not pass for an unsigned T
        // as it could after a cast. `out` stays untouched when the test fails.
        in_range = std::in_range<T>(n.i);
        if (in_range) out = static_cast<T>(n.i);
        break;
      case Number::Kind::Unsigned:
        in_range = std::in_range<T>(n.u);
        if (in_range) out = static_cast<T>(n.u);
        break;
    }
    if (in_range) return true;
    return fail(
        "invalid value: " + describe_number(n) + ", expected " + std::string(integer_name<T>()),
        at);
  }

  bool read_text(od::value& v, std::string& out) {
    std::string_view s;
    auto e = v.get_string().get(s);
    if (e == simdjson::SUCCESS) {
      // Copies the text, because the view points into the parser's string buffer, which goes away
      // when parse_document returns.
      out.assign(s);
      return true;
    }
    const char* at = v.raw_json_token().data();
    od::json_type type;
    // Only a sound value of another type becomes a type fault. Anything else, such as a bad escape
    // inside a string, is reported with the error simdjson gave.
    if (e != simdjson::INCORRECT_TYPE || v.type().get(type) != simdjson::SUCCESS ||
        type == od::json_type::string) {
      return fail_syntax(e, at);
    }
    return invalid_type(v, type, "a string", at);
  }

  // ----------------------------------------------------------------------------------
  // Any member of a record, by its type in memory

  template <typename T>
  bool read(od::value& v, T& out) {
    if constexpr (is_optional<T>::value) {
      // Null is handled before the inner type is looked at. An explicit null and a missing key
      // therefore both end as an empty optional.
      const char* at = v.raw_json_token().data();
      od::json_type type;
      if (auto e = v.type().get(type)) return fail_syntax(e, at);
      if (type == od::json_type::null) {
        bool is_null = false;
        if (v.is_null().get(is_null) != simdjson::SUCCESS || !is_null) {
          return fail_syntax(simdjson::N_ATOM_ERROR, at);
        }
        out.reset();
        return true;
      }
      // Creates the inner value and reads into it in place. If that fails the optional stays
      // engaged, which does no harm because the whole record is dropped on a fault.
      return read(v, out.emplace());
    } else if constexpr (std::is_same_v<T, std::string>) {
      return read_text(v, out);
    } else if constexpr (std::is_integral_v<T>) {
      return read_integer(v, out);
    } else if constexpr (is_vector<T>::value) {
      return read_sequence(v, out);
    } else {
      return read_record(v, out);
    }
  }

  // Elements go straight to read_record, so a vector member must hold records; strings or integers
  // would need a call to read instead. An empty array gives an empty vector.
  template <typename Rec>
  bool read_sequence(od::value& v, std::vector<Rec>& out) {
    const char* at = v.raw_json_token().data();
    od::json_type type;
    if (auto e = v.type().get(type)) return fail_syntax(e, at);
    if (type != od::json_type::array) return invalid_type(v, type, "a sequence", at);
    // Charged before the array is opened, so a container beyond the limit is refused without being
    // entered. The records inside charge their own level.
    if (!enter(at)) return false;
    od::array arr;
    if (auto e = v.get_array().get(arr)) return fail_syntax(e, at);
    for (auto element : arr) {
      od::value ev;
      if (auto e = element.get(ev)) return fail_syntax(e);
      // The element is appended first and then filled through the reference. Nothing else is
      // appended to this vector until read_record returns, so the reference stays valid.
      if (!read_record(ev, out.emplace_back())) return false;
    }
    leave();
    return true;
  }

  // Takes either form of a record. enter is not called here, since read_fields and read_positional
  // each do it.
  template <typename Rec>
  bool read_record(od::value& v, Rec& out) {
    const char* at = v.raw_json_token().data();
    od::json_type type;
    if (auto e = v.type().get(type)) return fail_syntax(e, at);
    if (type == od::json_type::object) {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return fail_syntax(e, at);
      return read_fields(obj, out, at);
    }
    if (type == od::json_type::array) {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return fail_syntax(e, at);
      return read_positional(arr, out, at);
    }
    return invalid_type(v, type, SHAPE<Rec>.expecting, at);
  }

  // The document itself as a record; anything after it is a fault.
  template <typename Rec>
  bool read_root(Rec& out) {
    // Fetched before the type check and before anything is consumed, as afterwards the first token
    // is no longer the current one.
    const char* at = doc_raw_start();
    od::json_type type;
    if (auto e = doc_.type().get(type)) return fail_syntax(e, at);
    bool ok = false;
    if (type == od::json_type::object) {
      od::object obj;
      if (auto e = doc_.get_object().get(obj)) return fail_syntax(e, at);
      ok = read_fields(obj, out, at);
    } else if (type == od::json_type::array) {
      od::array arr;
      if (auto e = doc_.get_array().get(arr)) return fail_syntax(e, at);
      ok = read_positional(arr, out, at);
    } else {
      // The root is a document and not a value, so read_record can't take it, and a scalar root is
      // described here. With `5` as input the fault reads "invalid type: integer `5`, expected
      // struct ...".
      std::string found;
      if (!describe(doc_, type, at, found)) return false;
      return fail("invalid type: " + found + ", expected " + std::string(SHAPE<Rec>.expecting), at);
    }
    if (!ok) return false;
    const char* rest = nullptr;
    // Success means a token is still left after the root's closing bracket, as in `{...} {...}`. A
    // fault inside the record has already been returned, so it takes precedence.
    if (doc_.current_location().get(rest) == simdjson::SUCCESS) {
      return fail("trailing characters", rest);
    }
    return true;
  }

  // Reads keys in whatever order the document has them. Unknown keys are skipped, known ones may
  // appear once, and missing ones are looked for after the closing bracket.
  template <typename Rec>
  bool read_fields(od::object& obj, Rec& out, const char* at) {
    if (!enter(at)) return false;
    const auto& shape = SHAPE<Rec>;
    // One bit per table row, so a record can have at most 32 fields; the longest tables here have
    // 12.
    std::uint32_t seen = 0;
    for (auto field : obj) {
      od::field f;
      if (auto e = std::move(field).get(f)) return fail_syntax(e);
      // raw() points behind the opening quote, hence the minus one. It has to come before
      // unescaped_key, which consumes the key.
      const char* key_at = f.key().raw() - 1;
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return fail_syntax(e, key_at);
      od::value& v = f.value();
      std::size_t index = 0;
      while (index < shape.fields.size() && shape.fields[index].key != key) ++index;
      if (index == shape.fields.size()) {
        // The value must be walked even though it is not wanted, or faults inside it would go
        // unnoticed. Repeated unknown keys are not reported.
        if (!skip(v)) return false;
        continue;
      }
      std::uint32_t bit = std::uint32_t{1} << index;
      // Tested before the value is read, so a second occurrence can't overwrite the first, and the
      // fault points at the second key.
      if ((seen & bit) != 0) {
        return fail("duplicate field `" + std::string(key) + "`", key_at);
      }
      seen |= bit;
      if (!shape.fields[index].read(*this, v, out)) return false;
    }
    // The first missing field in table order is named, not all of them. A member left out because
    // it is optional keeps the state it was created with.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].required && (seen & (std::uint32_t{1} << i)) == 0) {
        return fail("missing field `" + std::string(shape.fields[i].key) + "`", closing_bracket());
      }
    }
    leave();
    return true;
  }

  // Puts element i into fields[i]. The `required` flag plays no part here: an element may be left
  // off only at the end, as far as min_length allows, and an optional member before that needs a
  // null.
  template <typename Rec>
  bool read_positional(od::array& arr, Rec& out, const char* at) {
    if (!enter(at)) return false;
    const auto& shape = SHAPE<Rec>;
    std::size_t count = 0;
    for (auto element : arr) {
      od::value ev;
      if (auto e = element.get(ev)) return fail_syntax(e);
      // Checked before fields[count] is used, as an extra element would otherwise index past the
      // table.
      if (count == shape.fields.size())
        return fail("trailing characters", ev.raw_json_token().data());
      if (!shape.fields[count].read(*this, ev, out)) return false;
      ++count;
    }
    // Five elements for a changeset give "invalid length 5, expected struct ChangesetExportRecord
    // with 7 elements": the text names the full length, though six would do. Members beyond
    // `count` keep their initial state.
    if (count < shape.min_length) {
      return fail("invalid length " + std::to_string(count) + ", expected " +
                      std::string(shape.with_length),
                  closing_bracket());
    }
    leave();
    return true;
  }

  // Walks a value nobody reads, checking it as thoroughly as a read one.
  bool skip(od::value& v) {
    const char* at = v.raw_json_token().data();
    od::json_type type;
    if (auto e = v.type().get(type)) return fail_syntax(e, at);
    switch (type) {
      case od::json_type::array: {
        if (!enter(at)) return false;
        od::array arr;
        if (auto e = v.get_array().get(arr)) return fail_syntax(e, at);
        for (auto element : arr) {
          od::value ev;
          if (auto e = element.get(ev)) return fail_syntax(e);
          if (!skip(ev)) return false;
        }
        leave();
        return true;
      }
      case od::json_type::object: {
        if (!enter(at)) return false;
        od::object obj;
        if (auto e = v.get_object().get(obj)) return fail_syntax(e, at);
        for (auto field : obj) {
          od::field f;
          if (auto e = std::move(field).get(f)) return fail_syntax(e);
          const char* key_at = f.key().raw() - 1;
          std::string_view key;
          // The key's text is not needed, but unescaping it is what finds a bad escape in it.
          if (auto e = f.unescaped_key().get(key)) return fail_syntax(e, key_at);
          if (!skip(f.value())) return false;
        }
        leave();
        return true;
      }
      default: {
        std::string ignored;
        return describe(v, type, at, ignored);
      }
    }
  }

 private:
  const char* doc_raw_start() {
    std::string_view token;
    if (doc_.raw_json_token().get(token) == simdjson::SUCCESS) return token.data();
    // Without a token from simdjson, the first byte that is not white space serves as the start,
    // or the end if there is none.
    const char* p = begin_;
    while (p < end_ && is_json_space(*p)) ++p;
    return p;
  }

  // begin_ and end_ bound the text without its padding, in the buffer simdjson reads and not
  // necessarily the caller's.
  const char* begin_;
  const char* end_;
  // Not owned: the document, with its parser and buffer, must outlive the Reader.
  od::document& doc_;
  // Number of containers currently open, the root included.
  std::size_t depth_ = 0;
  std::string fault_;
  const char* fault_at_ = nullptr;
};

// Builds a table row from a pointer to member. Whether the key is required follows from the type:
// std::optional makes it optional, everything else is required. The lambda captures nothing, which
// lets it convert to the function pointer in FieldShape.
template <auto Member>
constexpr FieldShape<typename member_traits<decltype(Member)>::record> field(std::string_view key) {
  using Rec = typename member_traits<decltype(Member)>::record;
  using T = typename member_traits<decltype(Member)>::type;
  return {key, !is_optional<T>::value,
          [](Reader& r, od::value& v, Rec& rec) { return r.read(v, rec.*Member); }};
}

// Here and in the tables below, the order of rows is the order of the array form, so moving a row
// or inserting one in the middle changes which documents are accepted.
constexpr std::array COUNTS_FIELDS{
    field<&ExportCounts::changesets>("changesets"),
    field<&ExportCounts::datasets>("datasets"),
    field<&ExportCounts::wrapped_keys>("wrapped_keys"),
    field<&ExportCounts::ciphertext_bytes>("ciphertext_bytes"),
};
// The minimum length and the count in the text are written by hand and have to be changed together
// with the table.
template <>
const RecordShape<ExportCounts> SHAPE<ExportCounts>{
    "struct ExportCounts", "struct ExportCounts with 4 elements", 4, COUNTS_FIELDS};

constexpr std::array AAD_FIELDS{
    field<&SyncAadManifest::suite>("suite"),
    field<&SyncAadManifest::entity_type>("entity_type"),
    field<&SyncAadManifest::entity_id>("entity_id"),
    field<&SyncAadManifest::db_version>("db_version"),
    field<&SyncAadManifest::site_id_base64>("site_id_base64"),
};
template <>
const RecordShape<SyncAadManifest> SHAPE<SyncAadManifest>{
    "struct SyncAadManifest", "struct SyncAadManifest with 5 elements", 5, AAD_FIELDS};

// relay_sequence must stay last, because the array form can leave off elements at its end only.
constexpr std::array CHANGESET_FIELDS{
    field<&ChangesetExportRecord::id>("id"),
    field<&ChangesetExportRecord::blob_path>("blob_path"),
    field<&ChangesetExportRecord::ciphertext_sha256>("ciphertext_sha256"),
    field<&ChangesetExportRecord::ciphertext_bytes>("ciphertext_bytes"),
    field<&ChangesetExportRecord::aad>("aad"),
    field<&ChangesetExportRecord::created_at>("created_at"),
    field<&ChangesetExportRecord::relay_sequence>("relay_sequence"),
};
// The array form may leave off the relay sequence.
template <>
const RecordShape<ChangesetExportRecord> SHAPE<ChangesetExportRecord>{
    "struct ChangesetExportRecord", "struct ChangesetExportRecord with 7 elements", 6,
    CHANGESET_FIELDS};

// All eight positions are needed in the array form. In the object form a key may still be missing
// if its member is a std::optional.
constexpr std::array CHECKPOINT_FIELDS{
    field<&CheckpointExportRecord::id>("id"),
    field<&CheckpointExportRecord::blob_path>("blob_path"),
    field<&CheckpointExportRecord::ciphertext_sha256>("ciphertext_sha256"),
    field<&CheckpointExportRecord::ciphertext_bytes>("ciphertext_bytes"),
    field<&CheckpointExportRecord::aad>("aad"),
    field<&CheckpointExportRecord::coverage_relay_sequence>("coverage_relay_sequence"),
    field<&CheckpointExportRecord::verified_at>("verified_at"),
    field<&CheckpointExportRecord::created_at>("created_at"),
};
template <>
const RecordShape<CheckpointExportRecord> SHAPE<CheckpointExportRecord>{
    "struct CheckpointExportRecord", "struct CheckpointExportRecord with 8 elements", 8,
    CHECKPOINT_FIELDS};

// The twelve rows use bits 0 to 11 of the mask in read_fields.
constexpr std::array DATASET_FIELDS{
    field<&DatasetExportRecord::id>("id"),
    field<&DatasetExportRecord::data_type>("data_type"),
    field<&DatasetExportRecord::key>("key"),
    field<&DatasetExportRecord::blob_path>("blob_path"),
    field<&DatasetExportRecord::ciphertext_sha256>("ciphertext_sha256"),
    field<&DatasetExportRecord::ciphertext_bytes>("ciphertext_bytes"),
    field<&DatasetExportRecord::metadata_path>("metadata_path"),
    field<&DatasetExportRecord::metadata_sha256>("metadata_sha256"),
    field<&DatasetExportRecord::metadata_bytes>("metadata_bytes"),
    field<&DatasetExportRecord::aad>("aad"),
    field<&DatasetExportRecord::created_at>("created_at"),
    field<&DatasetExportRecord::updated_at>("updated_at"),
};
template <>
const RecordShape<DatasetExportRecord> SHAPE<DatasetExportRecord>{
    "struct DatasetExportRecord", "struct DatasetExportRecord with 12 elements", 12,
    DATASET_FIELDS};

// An optional member still takes up its place in the array form, where null stands for an empty
// one.
constexpr std::array WRAPPED_KEY_FIELDS{
    field<&WrappedKeyExportRecord::id>("id"),
    field<&WrappedKeyExportRecord::kind>("kind"),
    field<&WrappedKeyExportRecord::version>("version"),
    field<&WrappedKeyExportRecord::blob_path>("blob_path"),
    field<&WrappedKeyExportRecord::blob_sha256>("blob_sha256"),
    field<&WrappedKeyExportRecord::blob_bytes>("blob_bytes"),
    field<&WrappedKeyExportRecord::salt_base64>("salt_base64"),
    field<&WrappedKeyExportRecord::created_at>("created_at"),
};
template <>
const RecordShape<WrappedKeyExportRecord> SHAPE<WrappedKeyExportRecord>{
    "struct WrappedKeyExportRecord", "struct WrappedKeyExportRecord with 8 elements", 8,
    WRAPPED_KEY_FIELDS};

// The first ten rows, up to wrapped_keys, are the shortest array form. New optional rows belong at
// the end, so that arrays written without them still line up.
constexpr std::array MANIFEST_FIELDS{
    field<&ExportManifest::schema_version>("schema_version"),
    field<&ExportManifest::export_id>("export_id"),
    field<&ExportManifest::account_id>("account_id"),
    field<&ExportManifest::created_at>("created_at"),
    field<&ExportManifest::expires_at>("expires_at"),
    field<&ExportManifest::signing_key_version>("signing_key_version"),
    field<&ExportManifest::counts>("counts"),
    field<&ExportManifest::changesets>("changesets"),
    field<&ExportManifest::datasets>("datasets"),
    field<&ExportManifest::wrapped_keys>("wrapped_keys"),
    field<&ExportManifest::checkpoint>("checkpoint"),
    field<&ExportManifest::relay_head_sequence>("relay_head_sequence"),
};
// The array form may stop after the wrapped keys or after the checkpoint.
template <>
const RecordShape<ExportManifest> SHAPE<ExportManifest>{
    "struct ExportManifest", "struct ExportManifest with 12 elements", 10, MANIFEST_FIELDS};

constexpr std::array SIGNATURE_FIELDS{
    field<&ExportSignature::algorithm>("algorithm"),
    field<&ExportSignature::signing_key_version>("signing_key_version"),
    field<&ExportSignature::public_key_base64>("public_key_base64"),
    field<&ExportSignature::manifest_signature_base64>("manifest_signature_base64"),
};
template <>
const RecordShape<ExportSignature> SHAPE<ExportSignature>{
    "struct ExportSignature", "struct ExportSignature with 4 elements", 4, SIGNATURE_FIELDS};

// ---------------------------------------------------------------------------------------
// Faults found before iteration starts (simdjson's first pass) and their positions

ReaderError make_error(std::string_view input, std::string description, const char* at) {
  std::size_t offset = static_cast<std::size_t>(at - input.data());
  // A pointer outside the input, on either side, ends up at its end, since a negative difference
  // wraps to a huge offset.
  if (offset > input.size()) offset = input.size();
  std::string_view before = input.substr(0, offset);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  return ReaderError{std::move(description), line, offset - line_start + 1};
}

// Finds the start of the first ill-formed sequence, or the end of the input if there is none. It
// runs only after simdjson has refused the encoding, to supply the position that its error lacks.
const char* first_invalid_utf8(std::string_view input) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(input.data());
  auto n = static_cast<std::int64_t>(input.size());
  std::int64_t i = 0;
  while (i < n) {
    std::int64_t start = i;
    UChar32 c;
    // U8_NEXT works on 32-bit offsets; step through the input in windows.
    std::int32_t window = static_cast<std::int32_t>(std::min<std::int64_t>(n - start, 1 << 30));
    std::int32_t j = 0;
    U8_NEXT(s + start, j, window, c);
    // U8_NEXT sets a negative code point for an ill-formed sequence. j has moved on by then, so
    // the position comes from `start`.
    if (c < 0) return input.data() + start;
    i = start + j;
  }
  return input.data() + input.size();
}

// What a light lexical pass sees: the first raw control character inside a string, and
// where the top-level container closes (if it does). Only used to explain a document
// that simdjson refused as a whole.
struct Outline {
  const char* control_in_string = nullptr;
  const char* root_end = nullptr;  // one past the closing bracket
};

// Keeps track of strings so that brackets inside them don't count: in `{"a":"]"} x` the root ends
// at offset 9. The kinds of bracket are not matched against each other, which is enough for
// finding a position.
Outline scan_outline(std::string_view input) {
  Outline outline;
  std::size_t depth = 0;
  bool in_string = false;
  bool started = false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    char c = input[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (static_cast<unsigned char>(c) < 0x20 && outline.control_in_string == nullptr) {
        outline.control_in_string = input.data() + i;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
      started = true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // Only the first return to depth zero is kept; containers after the root do not move
      // root_end.
      if (--depth == 0 && started && outline.root_end == nullptr) {
        outline.root_end = input.data() + i + 1;
      }
    }
  }
  return outline;
}

// Declared early because it and explain_incomplete call each other. This goes one level deep at
// most: the prefix passed back ends exactly at root_end, so a second explain_incomplete finds
// nothing after it.
template <typename Rec>
std::expected<Rec, ReaderError> parse_document(std::string_view input, std::size_t capacity);

// simdjson refuses a document whose last byte does not close its top-level container
// before reading any of it. Tell a complete record followed by more text (whose own
// faults come first) from a document that simply ends too early.
template <typename Rec>
ReaderError explain_incomplete(std::string_view input) {
  Outline outline = scan_outline(input);
  if (outline.root_end != nullptr) {
    const char* rest = outline.root_end;
    while (rest < input.data() + input.size() && is_json_space(*rest)) ++rest;
    if (rest < input.data() + input.size()) {
      std::string_view prefix(input.data(),
                              static_cast<std::size_t>(outline.root_end - input.data()));
      // Capacity 0 forces a padded copy, because the prefix is followed by the rest of the text
      // and not by padding.
      auto head = parse_document<Rec>(prefix, 0);
      // The prefix starts where the input does, so line and column of its fault hold for the whole
      // input as well.
      if (!head) return std::move(head.error());
      return make_error(input, "trailing characters", rest);
    }
  }
  // Either the root container does not close, or nothing but white space follows it.
  return make_error(input, "EOF while parsing a list or object", input.data() + input.size());
}

// Runs simdjson over the input, reads the record and turns whatever fails into one ReaderError.
// `capacity` is the number of bytes readable from input.data(); it must not be overstated, because
// simdjson reads past the text into the padding.
template <typename Rec>
std::expected<Rec, ReaderError> parse_document(std::string_view input, std::size_t capacity) {
  const char* end = input.data() + input.size();
  // A byte-order mark is not white space here; simdjson would say something vaguer.
  if (input.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(make_error(input, "expected value", input.data()));

  // Owns the bytes when the input has too little room behind it. `padded` is a view of it, so it
  // has to live until reading and fault mapping are done.
  simdjson::padded_string copy;
  simdjson::padded_string_view padded;
  if (capacity >= input.size() + simdjson::SIMDJSON_PADDING) {
    padded = simdjson::padded_string_view(input.data(), input.size(), capacity);
  } else {
    copy = simdjson::padded_string(input);
    padded = copy;
  }
  // A parser per call: its buffers grow with the document and go away with it.
  od::parser parser;
  od::document doc;
  // This first pass covers the whole text for encoding, strings and overall structure, so its
  // errors come before any fault in a record. simdjson gives no position with them, hence the
  // searches below.
  if (auto e = parser.iterate(padded).get(doc)) {
    switch (e) {
      case simdjson::EMPTY:
        return std::unexpected(make_error(input, "EOF while parsing a value", end));
      case simdjson::UTF8_ERROR:
        return std::unexpected(make_error(input, "invalid UTF-8", first_invalid_utf8(input)));
      case simdjson::UNESCAPED_CHARS: {
        const char* at = scan_outline(input).control_in_string;
        return std::unexpected(
            make_error(input, "control character (\\u0000-\\u001F) found while parsing a string",
                       at != nullptr ? at : end));
      }
      case simdjson::UNCLOSED_STRING:
        return std::unexpected(make_error(input, "EOF while parsing a string", end));
      default:
        return std::unexpected(make_error(input, simdjson::error_message(e), input.data()));
    }
  }
  // Positions below point into the buffer simdjson reads; map them back to `input`.
  const char* base = padded.data();
  Reader reader(base, input.size(), doc);
  Rec out;
  // On a fault the half-filled record is dropped, so callers get either a complete record or an
  // error.
  if (reader.read_root(out)) return out;
  const char* at = reader.fault_at();
  // The reader says only that the text ended too early. explain_incomplete looks again, since
  // `{...} x` gives the same fault although its record is complete.
  if (at == base + input.size() &&
      reader.fault_description() == "EOF while parsing a list or object") {
    return std::unexpected(explain_incomplete<Rec>(input));
  }
  return std::unexpected(
      make_error(input, std::move(reader.fault_description()), input.data() + (at - base)));
}

}  // namespace

// The caller's bytes are needed only during the call, since text is copied into the record. Any
// capacity below the size plus simdjson's padding is fine and costs one copy.
std::expected<ExportManifest, ReaderError> parse_manifest(std::string_view bytes,
                                                          std::size_t capacity) {
  return parse_document<ExportManifest>(bytes, capacity);
}

// Differs from parse_manifest in the record type alone; faults and the meaning of `capacity` are
// the same. The signature is read here as text, without being checked against a manifest.
std::expected<ExportSignature, ReaderError> parse_signature(std::string_view bytes,
                                                            std::size_t capacity) {
  return parse_document<ExportSignature>(bytes, capacity);
}

}  // namespace kestrove_shared::export_
