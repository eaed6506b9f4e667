#pragma once
// The generic JSON value: integers (unsigned and signed) and floats kept apart, object keys kept in
// ascending byte order with one entry per key.
//
// The same tree also carries "buffered content" (a value read ahead of the record that interprets
// it, for flattened and tagged records): there the object entries keep their text order and
// duplicates. Which of the two a tree is follows from how it was made (parse_value or
// parse_content), never from a flag in the tree.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zo_contracts::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

  Value() = default;
  // A copy that meets a failed allocation throws std::bad_alloc, the copy assigned to left as it
  // was. (The variant's own copy of this recursive type faults in the unwinder instead, with GCC 12.)
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  // A non-negative signed integer is held as unsigned, so equal numbers compare equal.
  Value(long i) : Value(static_cast<long long>(i)) {}
  Value(long long i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i);
    else v_ = static_cast<std::int64_t>(i);
  }
  // NaN and infinities have no JSON form: they become null.
  Value(double d);
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64; }
  bool is_integer() const { return kind() == Kind::u64 || kind() == Kind::i64; }
  bool is_f64() const { return kind() == Kind::f64; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number as a double (integers converted).
  double number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object access for generic values (sorted keys). find returns nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets key to v, keeping the keys sorted and unique; turns null into an empty object first.
  Value& set(std::string key, Value v);
  // Removes the key if present; returns whether it was there.
  bool erase(std::string_view key);
  const Value& operator[](std::string_view key) const;  // null when absent

  // Array append; turns null into an empty array first.
  void push(Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

// Sorts and de-duplicates an object's members in place (the last of equal keys wins), turning a
// member list in text order into a generic object.
void normalize_object(Object& members);

}  // namespace zo_contracts::json
