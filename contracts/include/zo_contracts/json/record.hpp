#pragma once
// The record JSON layer: a record is declared once, next to its struct, and every JSON form follows
// from that declaration: reading JSON text in one pass (exact error texts with positions), reading a
// generic value or buffered content, compact and pretty writing, conversion to a generic value.
//
//   struct Clip { std::string id; std::int64_t start_us = 0; std::optional<std::string> note;
//                 std::vector<Tag> tags; };
//   ZO_RECORD(Clip,
//     ZO_F(id),                 // required
//     ZO_F(start_us).def(),     // defaulted: absence reads as the member's initial value
//     ZO_F(note).skip(),        // optional (std::optional); left out when absent
//     ZO_F(tags).def().skip())  // defaulted, left out when empty
//
// Reading rules: a plain member is required; a std::optional member is optional (missing reads as
// absent, but the array form must still hold it); `.def()` makes any member defaulted, taking the
// value a default-constructed record holds. Writing rules: always (an absent optional as null), or
// `.skip()`: left out when absent, empty, false or zero. ZO_FK(member, "key") gives another key.
// ZO_RECORD_STRICT refuses unknown keys. The list names every member of the struct (checked at
// compile time); ZO_UNLISTED(member) names one that deliberately has no JSON form. One unit of the
// component says ZO_RECORD_DEFINE(Clip) in the record's namespace: the table is compiled there only.
//
// Enumerations: `enum class RunStatus { running, succeeded };` then
//   ZO_ENUM(RunStatus, "running", "succeeded")             (names in declaration order, one per value:
//                                                          the count is checked at compile time)
//   ZO_ENUM_FALLBACK(Weather, Weather::unknown, "sunny", ..., "unknown")  (other names read as the fallback)
//
// Integer words in error texts follow the C++ type: std::uint64_t is "u64", zo_contracts::json::usize
// (a distinct 64-bit type) is "usize", std::uint32_t "u32", and so on.
//
// Types the declaration cannot express (a record embedded flat into another, a union chosen by a
// tag) specialise json::Custom<T> with `static void read(In&, const Value&, T&)` (from a generic
// value or buffered content; JSON text is buffered first) and `static void write(Writer&, const T&)`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/text.hpp"

namespace zo_contracts::json {

// A machine-word count or index: reads and writes like u64, but is named "usize" in error texts.
using usize = unsigned long long;
static_assert(sizeof(usize) == 8 && !std::is_same_v<usize, std::uint64_t>);

// A reading or writing failure: the message of the record rules, its position in the JSON text
// (line from 1, byte column) when it arose while reading text, and the path of the failing field
// when the caller asked for it ("paths[2]", "a.b"; "." for the top level).
struct Error {
  // The rule that refused: the grammar of the text ("expected value", "trailing characters",
  // "recursion limit exceeded", "number out of range" …) or the fit of a well-formed value to its
  // type (a missing or duplicate field, a wrong type or length, a value out of range, an unknown
  // variant). Reading a generic value and writing can only fail on shape.
  enum class Kind : std::uint8_t { syntax, shape };
  std::string message;
  Kind kind = Kind::shape;
  bool has_position = false;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string path;
  // The message, followed by " at line {} column {}" when positioned.
  std::string text() const;
};

template <class T>
using Expected = std::expected<T, Error>;

// Where a generic tree came from: a generic value (sorted unique keys) or buffered content.
enum class Src : std::uint8_t { generic, content };

class TextReader;
class In;
class Writer;

// Per-type operations, type-erased so that a record's field table is a flat constant array.
struct TypeOps {
  void (*read_text)(TextReader&, void*);
  void (*read_value)(In&, const Value&, void*);
  void (*write)(Writer&, const void*);
  void (*to_value)(const void*, Value&);
  bool (*empty)(const void*);
};

enum class ReadRule : std::uint8_t { required, optional, defaulted };

struct FieldDesc {
  std::string_view key;
  void* (*at)(void*);
  const TypeOps* ops;
  ReadRule read = ReadRule::required;
  bool skip_empty = false;
  bool unlisted = false;  // ZO_UNLISTED: a member deliberately kept out of every JSON form

  // Defaulted: a missing key (or a missing array tail) keeps the member's initial value.
  constexpr FieldDesc def() const {
    FieldDesc f = *this;
    f.read = ReadRule::defaulted;
    return f;
  }
  // Left out of the output when absent, empty, false or zero.
  constexpr FieldDesc skip() const {
    FieldDesc f = *this;
    f.skip_empty = true;
    return f;
  }
};

struct RecordDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
  bool deny_unknown = false;
};

struct EnumDesc {
  std::string_view name;
  std::span<const std::string_view> names;
  int fallback = -1;  // index read for an unknown name, or -1
};

template <class T>
struct Custom;  // specialised by hand-written forms

// ---------------------------------------------------------------------------------------------
// Value reading context: a generic value or buffered content, with the failing field's path.
namespace detail {
struct PathSeg {
  std::string_view key;  // empty with is_index
  std::size_t index = 0;
  bool is_index = false;
};
struct Ctx {
  std::vector<PathSeg> path;
  bool track_path = false;
  // The path is kept only when asked for: reading without it stays allocation-free.
  void push_key(std::string_view k) {
    if (track_path) path.push_back({k, 0, false});
  }
  void push_index(std::size_t i) {
    if (track_path) path.push_back({{}, i, true});
  }
  void pop() {
    if (track_path) path.pop_back();
  }
  // A shape failure without a position of its own (reading a generic value or buffered content).
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_at(std::string message, std::size_t offset, Error::Kind kind) const;
};
}  // namespace detail

class In {
 public:
  In(Src src, detail::Ctx& ctx) : src_(src), ctx_(ctx) {}
  Src src() const { return src_; }

  template <class T>
  void read(const Value& v, T& out);

  // Reads a record's declared fields from an object or array value; with `rest`, unknown
  // members of an object are moved there instead of being dropped (for flattened records).
  void read_record(const RecordDesc& desc, const Value& v, void* out, Object* rest = nullptr);

  void push_key(std::string_view k) { ctx_.push_key(k); }
  void push_index(std::size_t i) { ctx_.push_index(i); }
  void pop() { ctx_.pop(); }

  [[noreturn]] void fail(std::string message) const { ctx_.fail(std::move(message)); }
  [[noreturn]] void invalid_type(const Value& found, std::string_view expected) const;
  [[noreturn]] void invalid_value(std::string_view what, std::string_view expected) const;
  [[noreturn]] void missing_field(std::string_view key) const;
  [[noreturn]] void duplicate_field(std::string_view key) const;
  [[noreturn]] void unknown_variant(std::string_view name, std::span<const std::string_view> names) const;

 private:
  Src src_;
  detail::Ctx& ctx_;
};

namespace detail {
Expected<std::string> write_ops(const TypeOps* ops, const void* obj, int indent);
void custom_to_value(void (*write)(Writer&, const void*), const void* obj, Value& out);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Writer: compact (indent < 0) or pretty with `indent` blanks per level. It writes straight into
// `out`; a long text grows in a buffer of its own, moved into `out` at the end.
class Writer {
 public:
  Writer(std::string& out, int indent);
  // Without finish() (a failed write), `out` holds what was written into it, if anything.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // A non-finite float cannot be written where its reader requires a number: this fails the write.
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  void value(const Value& v);  // generic objects keep their (sorted) order

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  template <class T>
  void write(const T& v);
  template <class T>
  void member(std::string_view k, const T& v) {
    key(k);
    write(v);
  }

 private:
  friend Expected<std::string> detail::write_ops(const TypeOps*, const void*, int);
  friend void detail::custom_to_value(void (*)(Writer&, const void*), const void*, Value&);
  // Leaves `out` holding exactly the written text.
  void finish();
  // At least n bytes of room at cur_.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void grow(std::size_t n);
  void put(std::string_view s);
  void escaped(std::string_view s);
  char* newline_indent(char* o, std::size_t depth) const;
  void before_value();
  void close(char bracket);
  std::string& out_;
  // Past a first stretch written into `out`, the text grows by realloc, which can move the pages of
  // a large block instead of copying its bytes.
  char* own_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  int indent_;
  struct Level {
    bool array;
    std::uint32_t count;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Number texts exactly as the writer prints them (shortest round-trip digits).
void format_f64(std::string& out, double v);
void format_f32(std::string& out, float v);
std::string f64_text(double v);
std::string f32_text(float v);

// ---------------------------------------------------------------------------------------------
// Hooks found by argument-dependent lookup: ZO_RECORD declares zo_record(const T*), ZO_ENUM
// defines zo_enum(const T*).
namespace detail {
template <class T>
concept IsRecord = requires(const T* p) {
  { zo_record(p) } -> std::same_as<const RecordDesc&>;
};
template <class T>
concept IsEnum = std::is_enum_v<T> && requires(const T* p) {
  { zo_enum(p) } -> std::same_as<const EnumDesc&>;
};
template <class T>
concept IsCustom = requires { sizeof(Custom<T>); };
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <auto MP>
void* member_at(void* obj) {
  using MO = MemberOf<decltype(MP)>;
  return &(static_cast<typename MO::Class*>(obj)->*MP);
}

// Non-template workers (in the library).
void read_record_text(TextReader& r, const RecordDesc& d, void* out);
void read_record_value(In& in, const RecordDesc& d, const Value& v, void* out);
void write_record(Writer& w, const RecordDesc& d, const void* obj);
void record_to_value(const RecordDesc& d, const void* obj, Value& out);
int read_enum_text(TextReader& r, const EnumDesc& d);
int read_enum_value(In& in, const EnumDesc& d, const Value& v);

void read_custom_text(TextReader& r, void (*read)(In&, const Value&, void*), void* out);
void custom_to_value(void (*write)(Writer&, const void*), const void* obj, Value& out);

// Containers: begin/next walk a JSON array or object in text; the element is read in between.
void seq_begin(TextReader& r, std::string_view expected);
bool seq_next(TextReader& r, std::size_t index);
void seq_end_exact(TextReader& r);  // after a fixed-size group's last element
void map_begin(TextReader& r);
bool map_next(TextReader& r, std::string& key, std::size_t index);
void group_too_short(TextReader& r, std::size_t present, std::string_view expected);
void fixed_len_mismatch(In& in, const Value& v, std::size_t n, std::string_view expected);
[[noreturn]] void write_fail_nonfinite();
const Array& value_seq(In& in, const Value& v, std::string_view expected);
bool text_peek_null(TextReader& r);  // consumes `null` when it is next
void path_push_index(TextReader& r, std::size_t i);
void path_push_key(TextReader& r, std::string_view k);
void path_pop(TextReader& r);
std::string_view tuple_word(std::size_t n);
std::string_view array_word(std::size_t n);

// Scalars.
extern const TypeOps ops_bool, ops_string, ops_value, ops_f64, ops_f32, ops_u8, ops_u16, ops_u32, ops_u64,
    ops_usize, ops_i8, ops_i16, ops_i32, ops_i64;

template <class T>
struct Ops;

template <class T>
constexpr const TypeOps* ops_for() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return &ops_bool;
  else if constexpr (std::is_same_v<U, std::string>) return &ops_string;
  else if constexpr (std::is_same_v<U, Value>) return &ops_value;
  else if constexpr (std::is_same_v<U, double>) return &ops_f64;
  else if constexpr (std::is_same_v<U, float>) return &ops_f32;
  else if constexpr (std::is_same_v<U, std::uint8_t>) return &ops_u8;
  else if constexpr (std::is_same_v<U, std::uint16_t>) return &ops_u16;
  else if constexpr (std::is_same_v<U, std::uint32_t>) return &ops_u32;
  else if constexpr (std::is_same_v<U, std::uint64_t>) return &ops_u64;
  else if constexpr (std::is_same_v<U, usize>) return &ops_usize;
  else if constexpr (std::is_same_v<U, std::int8_t>) return &ops_i8;
  else if constexpr (std::is_same_v<U, std::int16_t>) return &ops_i16;
  else if constexpr (std::is_same_v<U, std::int32_t>) return &ops_i32;
  else if constexpr (std::is_same_v<U, std::int64_t>) return &ops_i64;
  else return &Ops<U>::table;
}

template <class T>
inline constexpr TypeOps ops_record = {
    [](TextReader& r, void* p) { read_record_text(r, zo_record(static_cast<const T*>(nullptr)), p); },
    [](In& in, const Value& v, void* p) { read_record_value(in, zo_record(static_cast<const T*>(nullptr)), v, p); },
    [](Writer& w, const void* p) { write_record(w, zo_record(static_cast<const T*>(nullptr)), p); },
    [](const void* p, Value& out) { record_to_value(zo_record(static_cast<const T*>(nullptr)), p, out); },
    [](const void*) { return false; },
};

template <class T>
const EnumDesc& enum_desc() {
  return zo_enum(static_cast<const T*>(nullptr));
}

template <class T>
inline constexpr TypeOps ops_enum = {
    [](TextReader& r, void* p) { *static_cast<T*>(p) = static_cast<T>(read_enum_text(r, enum_desc<T>())); },
    [](In& in, const Value& v, void* p) { *static_cast<T*>(p) = static_cast<T>(read_enum_value(in, enum_desc<T>(), v)); },
    [](Writer& w, const void* p) { w.string(enum_desc<T>().names[static_cast<std::size_t>(*static_cast<const T*>(p))]); },
    [](const void* p, Value& out) {
      out = Value(std::string(enum_desc<T>().names[static_cast<std::size_t>(*static_cast<const T*>(p))]));
    },
    [](const void*) { return false; },
};

template <class T>
inline constexpr TypeOps ops_custom = {
    [](TextReader& r, void* p) {
      read_custom_text(r, [](In& in, const Value& v, void* q) { Custom<T>::read(in, v, *static_cast<T*>(q)); }, p);
    },
    [](In& in, const Value& v, void* p) { Custom<T>::read(in, v, *static_cast<T*>(p)); },
    [](Writer& w, const void* p) { Custom<T>::write(w, *static_cast<const T*>(p)); },
    [](const void* p, Value& out) {
      custom_to_value([](Writer& w, const void* q) { Custom<T>::write(w, *static_cast<const T*>(q)); }, p, out);
    },
    [](const void*) { return false; },
};

template <class T>
struct Ops {
  static_assert(IsRecord<T> || IsEnum<T> || IsCustom<T>,
                "no JSON form: declare the type with ZO_RECORD / ZO_ENUM or specialise json::Custom");
  static constexpr const TypeOps& table = [] -> const TypeOps& {
    if constexpr (IsCustom<T>) return ops_custom<T>;
    else if constexpr (IsRecord<T>) return ops_record<T>;
    else return ops_enum<T>;
  }();
};

template <class T>
struct Ops<std::optional<T>> {
  // Present, and for a float also finite (x - x is NaN for an infinity or a NaN).
  static bool has_number(const std::optional<T>& o) {
    if constexpr (std::is_floating_point_v<T>) return o && *o - *o == 0;
    else return o.has_value();
  }
  static constexpr TypeOps table = {
      [](TextReader& r, void* p) {
        auto& o = *static_cast<std::optional<T>*>(p);
        if (text_peek_null(r)) {
          o.reset();
          return;
        }
        ops_for<T>()->read_text(r, &o.emplace());
      },
      [](In& in, const Value& v, void* p) {
        auto& o = *static_cast<std::optional<T>*>(p);
        if (v.is_null()) o.reset();
        else ops_for<T>()->read_value(in, v, &o.emplace());
      },
      // An optional float reads null back as absent, so a non-finite one is null in every form.
      [](Writer& w, const void* p) {
        auto& o = *static_cast<const std::optional<T>*>(p);
        if (has_number(o)) w.write(*o);
        else w.null();
      },
      [](const void* p, Value& out) {
        auto& o = *static_cast<const std::optional<T>*>(p);
        if (has_number(o)) ops_for<T>()->to_value(&*o, out);
        else out = Value();
      },
      [](const void* p) { return !static_cast<const std::optional<T>*>(p)->has_value(); },
  };
};

template <class T>
struct Ops<std::vector<T>> {
  static constexpr TypeOps table = {
      [](TextReader& r, void* p) {
        auto& v = *static_cast<std::vector<T>*>(p);
        v.clear();  // a present list replaces a non-empty default
        seq_begin(r, "a sequence");
        for (std::size_t i = 0; seq_next(r, i); ++i) {
          path_push_index(r, i);
          ops_for<T>()->read_text(r, &v.emplace_back());
          path_pop(r);
        }
      },
      [](In& in, const Value& val, void* p) {
        auto& v = *static_cast<std::vector<T>*>(p);
        v.clear();
        const Array& a = value_seq(in, val, "a sequence");
        v.reserve(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
          in.push_index(i);
          ops_for<T>()->read_value(in, a[i], &v.emplace_back());
          in.pop();
        }
      },
      [](Writer& w, const void* p) {
        w.begin_array();
        for (const auto& e : *static_cast<const std::vector<T>*>(p)) w.write(e);
        w.end_array();
      },
      [](const void* p, Value& out) {
        auto& v = *static_cast<const std::vector<T>*>(p);
        Array a(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) ops_for<T>()->to_value(&v[i], a[i]);
        out = Value(std::move(a));
      },
      [](const void* p) { return static_cast<const std::vector<T>*>(p)->empty(); },
  };
};

template <class T>
struct Ops<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static constexpr TypeOps table = {
      [](TextReader& r, void* p) {
        auto& m = *static_cast<M*>(p);
        m.clear();  // a present map replaces a non-empty default
        map_begin(r);
        std::string k;
        for (std::size_t i = 0; map_next(r, k, i); ++i) {
          T v{};
          path_push_key(r, k);
          ops_for<T>()->read_text(r, &v);
          path_pop(r);
          m.insert_or_assign(std::move(k), std::move(v));
        }
      },
      [](In& in, const Value& val, void* p) {
        auto& m = *static_cast<M*>(p);
        m.clear();
        if (!val.is_object()) in.invalid_type(val, "a map");
        for (const auto& [k, e] : val.as_object()) {
          T v{};
          in.push_key(k);
          ops_for<T>()->read_value(in, e, &v);
          in.pop();
          m.insert_or_assign(k, std::move(v));
        }
      },
      [](Writer& w, const void* p) {
        w.begin_object();
        for (const auto& [k, v] : *static_cast<const M*>(p)) w.member(k, v);
        w.end_object();
      },
      [](const void* p, Value& out) {
        Object o;
        for (const auto& [k, v] : *static_cast<const M*>(p)) {
          Value e;
          ops_for<T>()->to_value(&v, e);
          o.emplace_back(k, std::move(e));
        }
        out = Value(std::move(o));  // std::map is already in ascending byte order
      },
      [](const void* p) { return static_cast<const M*>(p)->empty(); },
  };
};

// A map keyed by a vocabulary: keys read as the vocabulary reads its words (an unknown word is
// refused unless the vocabulary has a fallback); written in declaration order.
int enum_key_text(TextReader& r, const EnumDesc& d, std::string_view key);
int enum_key_value(In& in, const EnumDesc& d, std::string_view key);

template <class K, class T>
  requires IsEnum<K>
struct Ops<std::map<K, T>> {
  using M = std::map<K, T>;
  static std::string_view word(K k) { return enum_desc<K>().names[static_cast<std::size_t>(k)]; }
  static constexpr TypeOps table = {
      [](TextReader& r, void* p) {
        auto& m = *static_cast<M*>(p);
        m.clear();
        map_begin(r);
        std::string k;
        for (std::size_t i = 0; map_next(r, k, i); ++i) {
          const K key = static_cast<K>(enum_key_text(r, enum_desc<K>(), k));
          T v{};
          path_push_key(r, k);
          ops_for<T>()->read_text(r, &v);
          path_pop(r);
          m.insert_or_assign(key, std::move(v));
        }
      },
      [](In& in, const Value& val, void* p) {
        auto& m = *static_cast<M*>(p);
        m.clear();
        if (!val.is_object()) in.invalid_type(val, "a map");
        for (const auto& [k, e] : val.as_object()) {
          const K key = static_cast<K>(enum_key_value(in, enum_desc<K>(), k));
          T v{};
          in.push_key(k);
          ops_for<T>()->read_value(in, e, &v);
          in.pop();
          m.insert_or_assign(key, std::move(v));
        }
      },
      [](Writer& w, const void* p) {
        w.begin_object();
        for (const auto& [k, v] : *static_cast<const M*>(p)) w.member(word(k), v);
        w.end_object();
      },
      [](const void* p, Value& out) {
        Object o;
        for (const auto& [k, v] : *static_cast<const M*>(p)) {
          Value e;
          ops_for<T>()->to_value(&v, e);
          o.emplace_back(std::string(word(k)), std::move(e));
        }
        normalize_object(o);  // generic objects keep their keys in byte order
        out = Value(std::move(o));
      },
      [](const void* p) { return static_cast<const M*>(p)->empty(); },
  };
};

// Fixed-size groups: pairs, tuples and std::array, as JSON arrays of exactly that many elements.
template <class G>
struct FixedGroup {
  static constexpr std::size_t N = std::tuple_size_v<G>;
  static constexpr bool is_std_array = requires { typename G::value_type; } && requires { G{}.size(); };
  static std::string_view word() { return is_std_array ? array_word(N) : tuple_word(N); }
  template <std::size_t... I>
  static void read_text(TextReader& r, G& g, std::index_sequence<I...>) {
    seq_begin(r, word());
    std::size_t present = 0;
    auto one = [&](const TypeOps* ops, void* p) {
      if (!seq_next(r, present)) group_too_short(r, present, word());
      path_push_index(r, present);
      ops->read_text(r, p);
      path_pop(r);
      ++present;
    };
    (one(ops_for<std::tuple_element_t<I, G>>(), &std::get<I>(g)), ...);
    seq_end_exact(r);
  }
  template <std::size_t... I>
  static void read_value(In& in, const Value& v, G& g, std::index_sequence<I...>) {
    const Array& a = value_seq(in, v, word());
    if (a.size() != N) fixed_len_mismatch(in, v, N, word());
    std::size_t i = 0;
    auto one = [&](const TypeOps* ops, void* p) {
      in.push_index(i);
      ops->read_value(in, a[i], p);
      in.pop();
      ++i;
    };
    (one(ops_for<std::tuple_element_t<I, G>>(), &std::get<I>(g)), ...);
  }
  template <std::size_t... I>
  static void write(Writer& w, const G& g, std::index_sequence<I...>) {
    w.begin_array();
    (w.write(std::get<I>(g)), ...);
    w.end_array();
  }
  template <std::size_t... I>
  static void to_value(const G& g, Value& out, std::index_sequence<I...>) {
    Array a(N);
    std::size_t i = 0;
    ((ops_for<std::tuple_element_t<I, G>>()->to_value(&std::get<I>(g), a[i]), ++i), ...);
    out = Value(std::move(a));
  }
  static constexpr TypeOps table = {
      [](TextReader& r, void* p) { read_text(r, *static_cast<G*>(p), std::make_index_sequence<N>{}); },
      [](In& in, const Value& v, void* p) { read_value(in, v, *static_cast<G*>(p), std::make_index_sequence<N>{}); },
      [](Writer& w, const void* p) { write(w, *static_cast<const G*>(p), std::make_index_sequence<N>{}); },
      [](const void* p, Value& out) { to_value(*static_cast<const G*>(p), out, std::make_index_sequence<N>{}); },
      [](const void*) { return false; },
  };
};

template <class A, class B>
struct Ops<std::pair<A, B>> : FixedGroup<std::pair<A, B>> {};
template <class... Ts>
struct Ops<std::tuple<Ts...>> : FixedGroup<std::tuple<Ts...>> {};
template <class T, std::size_t N>
struct Ops<std::array<T, N>> : FixedGroup<std::array<T, N>> {};

template <auto MP>
constexpr FieldDesc field(std::string_view key) {
  using M = typename MemberOf<decltype(MP)>::Type;
  return FieldDesc{key, &member_at<MP>, ops_for<M>(),
                   IsOptional<M>::value ? ReadRule::optional : ReadRule::required, false, false};
}

// MP only proves that the member exists.
template <auto MP>
constexpr FieldDesc unlisted(std::string_view name) {
  return FieldDesc{name, nullptr, nullptr, ReadRule::defaulted, false, true};
}

// The declaration's entries without the ZO_UNLISTED ones: the record's fields.
template <std::size_t M>
constexpr std::size_t listed_count(const FieldDesc (&all)[M]) {
  std::size_t n = 0;
  for (const FieldDesc& f : all) n += f.unlisted ? 0 : 1;
  return n;
}
template <std::size_t N, std::size_t M>
constexpr std::array<FieldDesc, N> listed_fields(const FieldDesc (&all)[M]) {
  std::array<FieldDesc, N> out{};
  std::size_t i = 0;
  for (const FieldDesc& f : all)
    if (!f.unlisted) out[i++] = f;
  return out;
}

// The member count of an aggregate, probed by brace initialisation: a value that converts to any
// type initialises one member each, so T{x1..xN} compiles exactly while N is at most the count.
struct AnyMember {
  template <class M>
  operator M() const;
};
template <class T, std::size_t... I>
constexpr bool brace_initialises(std::index_sequence<I...>) {
  return requires { T{(static_cast<void>(I), AnyMember{})...}; };
}
// Whether an aggregate has exactly n members (bases count as members too). Only n and n + 1 are
// probed, so a record of many fields costs two checks, not one per field.
template <class T, std::size_t N>
constexpr bool has_members() {
  // A struct with constructors (ToolError) has no member count to probe.
  if constexpr (!std::is_aggregate_v<T>) return true;
  else
    return brace_initialises<T>(std::make_index_sequence<N>{}) &&
           !brace_initialises<T>(std::make_index_sequence<N + 1>{});
}

// Whether V is a named value of its enumeration. The compiler spells V in the function's signature
// ("V = ns::E::b; …" or "V = ns::E::b]") by its name when it has one and as a cast ("V = (ns::E)3")
// when it has none: the last word of the spelling starts with a digit only then.
template <auto V>
constexpr bool is_enumerator() {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  const std::size_t from = signature.find("V = ");
  if (from == std::string_view::npos) return false;
  const std::size_t end = signature.find_first_of(";]", from);
  if (end == std::string_view::npos) return false;
  std::size_t start = end;
  auto word_char = [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  while (start > from && word_char(signature[start - 1])) --start;
  return start < end && !(signature[start] >= '0' && signature[start] <= '9');
}
// Whether the enumeration has exactly the values 0 … N-1: N-1 is named and N is not. The names of
// ZO_ENUM are indexed by value, so a value past them would be written out of bounds.
template <class T, std::size_t N>
constexpr bool has_values() {
  return N > 0 && is_enumerator<static_cast<T>(N - 1)>() && !is_enumerator<static_cast<T>(N)>();
}

// Entry-point workers.
Expected<bool> parse_into(std::string_view text, const TypeOps* ops, void* out, bool track_path);
Expected<bool> from_value_into(const Value& v, Src src, const TypeOps* ops, void* out, bool track_path);
Expected<std::string> write_ops(const TypeOps* ops, const void* obj, int indent);
Expected<Value> to_value_ops(const TypeOps* ops, const void* obj);
}  // namespace detail

template <class T>
void In::read(const Value& v, T& out) {
  detail::ops_for<T>()->read_value(*this, v, &out);
}

template <class T>
void Writer::write(const T& v) {
  detail::ops_for<T>()->write(*this, &v);
}

// ---------------------------------------------------------------------------------------------
// Entry points. Reading starts from a default-constructed T.

struct ReadOptions {
  bool track_path = false;  // fill Error::path with the failing field's path
};

template <class T>
Expected<T> parse(std::string_view text, ReadOptions opt = {}) {
  T out{};
  auto r = detail::parse_into(text, detail::ops_for<T>(), &out, opt.track_path);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

template <class T>
Expected<T> from_value(const Value& v, Src src = Src::generic, ReadOptions opt = {}) {
  T out{};
  auto r = detail::from_value_into(v, src, detail::ops_for<T>(), &out, opt.track_path);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

// indent < 0: compact; otherwise pretty with `indent` blanks per level.
template <class T>
Expected<std::string> write(const T& v, int indent = -1) {
  return detail::write_ops(detail::ops_for<T>(), &v, indent);
}

template <class T>
Expected<Value> to_value(const T& v) {
  return detail::to_value_ops(detail::ops_for<T>(), &v);
}

// The generic value of a document whose conversion cannot fail: its numbers are integers, finite
// floats or optional floats (a non-finite one is null). Null should it fail all the same.
template <class T>
Value value_of(const T& v) {
  return to_value(v).value_or(Value());
}

// A generic value from text (duplicate keys: the last wins) and buffered content from text
// (members in text order, duplicates kept).
Expected<Value> parse_value(std::string_view text);
Expected<Value> parse_content(std::string_view text);
// Writing a generic value cannot fail (it holds no non-finite float).
// Fails only for a text that is not valid UTF-8 (a value built in code).
Expected<std::string> write_value(const Value& v, int indent = -1);

// "one of `a`, `b`, `c`" / "`a` or `b`" / "`a`": the list form of variant and field names.
std::string expected_names(std::span<const std::string_view> names);
// The description of a found value in error texts ("integer `5`", "string \"x\"", "map" …).
std::string describe(const Value& v);
// Debug-escaped text as error texts quote it.
std::string debug_quote(std::string_view s);
// Whether a text is valid UTF-8 (the writer refuses any other text).
using text::valid_utf8;

}  // namespace zo_contracts::json

// The declaration names every member of the struct: each one as a field, or as ZO_UNLISTED(m)
// when it deliberately has no JSON form (say why beside it). A member left out fails to compile.
//
// ZO_RECORD only declares the record's table: its field list is a template that no including unit
// instantiates, so the read and write code of a record tree is compiled once, in the one unit of its
// component that says ZO_RECORD_DEFINE(T) (in the record's namespace). A record without it fails to
// link.
#define ZO_RECORD_IMPL(T, STRICT, ...)                                                                      \
  const ::zo_contracts::json::RecordDesc& zo_record(const T*);                                             \
  template <class Self = T>                                                                                 \
  const ::zo_contracts::json::RecordDesc& zo_record_fields(const T*) {                                     \
    static constexpr ::zo_contracts::json::FieldDesc zo_all_[] = {__VA_ARGS__};                           \
    static_assert(::zo_contracts::json::detail::has_members<Self, std::size(zo_all_)>(),                  \
                  "the declaration of " #T " does not name every member: add the missing ones as fields, " \
                  "or as ZO_UNLISTED(member) when they are kept out of JSON on purpose");                  \
    static constexpr auto zo_fields_ =                                                                      \
        ::zo_contracts::json::detail::listed_fields<::zo_contracts::json::detail::listed_count(zo_all_)>(  \
            zo_all_);                                                                                       \
    static constexpr ::zo_contracts::json::RecordDesc zo_desc_{#T, zo_fields_, STRICT};                   \
    return zo_desc_;                                                                                        \
  }
#define ZO_RECORD_DEFINE(T) \
  const ::zo_contracts::json::RecordDesc& zo_record(const T* p) { return zo_record_fields<T>(p); }
#define ZO_RECORD(T, ...) ZO_RECORD_IMPL(T, false, __VA_ARGS__)
#define ZO_RECORD_STRICT(T, ...) ZO_RECORD_IMPL(T, true, __VA_ARGS__)
#define ZO_F(m) ::zo_contracts::json::detail::field<&Self::m>(#m)
#define ZO_FK(m, key) ::zo_contracts::json::detail::field<&Self::m>(key)
#define ZO_UNLISTED(m) ::zo_contracts::json::detail::unlisted<&Self::m>(#m)

#define ZO_ENUM_IMPL(T, FALLBACK, ...)                                                        \
  [[maybe_unused]] inline const ::zo_contracts::json::EnumDesc& zo_enum(const T*) {          \
    static constexpr std::string_view zo_names_[] = {__VA_ARGS__};                          \
    static_assert(::zo_contracts::json::detail::has_values<T, std::size(zo_names_)>(),        \
                  "the declaration of " #T " does not name every value: one name per value, in order"); \
    static constexpr ::zo_contracts::json::EnumDesc zo_desc_{#T, zo_names_, FALLBACK};      \
    return zo_desc_;                                                                         \
  }
#define ZO_ENUM(T, ...) ZO_ENUM_IMPL(T, -1, __VA_ARGS__)
#define ZO_ENUM_FALLBACK(T, FB, ...) ZO_ENUM_IMPL(T, static_cast<int>(FB), __VA_ARGS__)
