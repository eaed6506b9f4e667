/*
 * Reads and writes an analysis result together with the name of its kind, either as an object with
 * `kind` and `result` or as a two-element array. The kind name selects an index, that index
 * selects both the variant alternative to create and the operations that fill it, and writing goes
 * back from the active alternative to the same operations. Because a result cannot be interpreted
 * before its kind is known, both object readers hold an early `result` until `kind` arrives. Text
 * and parsed values have separate readers.
 */
#include "zo_contracts/analysis/envelope.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "json_text.hpp"

namespace zo_contracts::json::detail {

namespace {
using analysis::AnalysisData;
using analysis::AnalysisTool;

constexpr std::string_view kExpected = "adjacently tagged enum AnalysisData";
constexpr std::size_t kKinds = std::variant_size_v<AnalysisData::Result>;
// One number serves as enum value, name position and variant index, so the order of AnalysisTool
// must match the order of the alternatives. This assertion catches a changed count, but not two
// alternatives swapped.
static_assert(kKinds == 7);

// The record operations of each kind's result, by kind index.
template <std::size_t... I>
constexpr std::array<const TypeOps*, kKinds> make_result_ops(std::index_sequence<I...>) {
  return {ops_for<std::variant_alternative_t<I, AnalysisData::Result>>()...};
}
constexpr auto kResultOps = make_result_ops(std::make_index_sequence<kKinds>{});

// Makes the result alternative of `kind` and returns its address.
template <std::size_t... I>
void* emplace_kind(AnalysisData::Result& r, std::size_t kind, std::index_sequence<I...>) {
  // The fold stops at the first match: for kind 2 it tests 0 and 1, emplaces alternative 2 and
  // skips the rest. An index outside the variant would leave `p` null, so callers pass only an
  // index taken from a recognised name. Emplacing destroys the previous result, even if the read
  // that follows fails.
  void* p = nullptr;
  ((kind == I ? (p = &r.template emplace<I>(), true) : false) || ...);
  return p;
}
void* emplace(AnalysisData& d, int kind) {
  return emplace_kind(d.result, static_cast<std::size_t>(kind), std::make_index_sequence<kKinds>{});
}

const void* result_at(const AnalysisData& d) {
  return std::visit([](const auto& r) -> const void* { return &r; }, d.result);
}

const EnumDesc& kinds() {
  return enum_desc<AnalysisTool>();
}

// Matching is exact and case-sensitive. No return follows the failure, so this relies on `fail`
// never returning.
int kind_index(In& in, std::string_view name) {
  const auto names = kinds().names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  in.fail(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
}

void read_text(TextReader& r, void* out) {
  auto& d = *static_cast<AnalysisData*>(out);
  int c = r.peek();
  if (c == '{') {
    r.enter();
    r.bump();
    // -1 means no kind has been met yet, so this one variable serves as index, duplicate check and
    // missing-field check.
    int kind = -1;
    bool have_result = false;
    Value held;  // a result met before its kind, as buffered content
    bool holding = false;
    std::string scratch;
    std::string_view key;
    for (std::size_t index = 0; r.next_key(index, scratch, key); ++index) {
      if (key == "kind") {
        if (kind >= 0) r.refuse_here("duplicate field `kind`");
        r.expect_colon();
        r.ctx().push_key("kind");
        kind = read_enum_text(r, kinds());
        r.ctx().pop();
        // For {"result": X, "kind": K}, X was buffered and is decoded only now. The key is pushed
        // again so that errors are still located under `result`, although the reader has moved
        // past it.
        if (holding) {
          r.ctx().push_key("result");
          In in(Src::content, r.ctx());
          kResultOps[static_cast<std::size_t>(kind)]->read_value(in, held, emplace(d, kind));
          r.ctx().pop();
          holding = false;
          have_result = true;
        }
      } else if (key == "result") {
        // Both flags are needed: `holding` catches a second result before the kind, `have_result`
        // one after decoding.
        if (have_result || holding) r.refuse_here("duplicate field `result`");
        r.expect_colon();
        if (kind >= 0) {
          r.ctx().push_key("result");
          kResultOps[static_cast<std::size_t>(kind)]->read_text(r, emplace(d, kind));
          r.ctx().pop();
          have_result = true;
        } else {
          r.value(held, true);
          holding = true;
        }
      } else {
        r.expect_colon();
        r.skip_value();
      }
    }
    // Kind is tested first, so an empty object, or one holding only `result`, reports the missing
    // kind.
    if (kind < 0) r.refuse_here("missing field `kind`");
    if (!have_result) r.refuse_here("missing field `result`");
    return;
  }
  if (c == '[') {
    seq_begin(r, kExpected);
    if (!seq_next(r, 0)) r.refuse_here(fmt::format("invalid length 0, expected {}", kExpected));
    if (r.peek() != '"') r.mismatch("variant identifier");
    std::string scratch;
    std::string name(r.string(scratch));
    In names(Src::content, r.ctx());
    // The name is resolved before the second element is looked for, so an array holding only an
    // unknown name fails on the name, not on its length.
    int kind = kind_index(names, name);
    if (!seq_next(r, 1)) r.refuse_here(fmt::format("invalid length 1, expected {}", kExpected));
    r.ctx().push_index(1);
    kResultOps[static_cast<std::size_t>(kind)]->read_text(r, emplace(d, kind));
    r.ctx().pop();
    seq_end_exact(r);
    return;
  }
  r.mismatch(kExpected);
}

void read_value(In& in, const Value& v, void* out) {
  auto& d = *static_cast<AnalysisData*>(out);
  if (v.is_object()) {
    // A generic object has its keys sorted, so "kind" always precedes "result" there; buffered
    // content keeps the text order.
    int kind = -1;
    bool have_result = false;
    // Points into `v` rather than copying; `v` is not modified during the loop, so the pointer
    // stays valid until the kind is found.
    const Value* held = nullptr;
    for (const auto& [key, val] : v.as_object()) {
      if (key == "kind") {
        if (kind >= 0) in.duplicate_field("kind");
        in.push_key("kind");
        AnalysisTool t{};
        in.read(val, t);
        in.pop();
        kind = static_cast<int>(t);
        if (held) {
          in.push_key("result");
          kResultOps[static_cast<std::size_t>(kind)]->read_value(in, *held, emplace(d, kind));
          in.pop();
          held = nullptr;
          have_result = true;
        }
      } else if (key == "result") {
        if (have_result || held) in.duplicate_field("result");
        if (kind >= 0) {
          in.push_key("result");
          kResultOps[static_cast<std::size_t>(kind)]->read_value(in, val, emplace(d, kind));
          in.pop();
          have_result = true;
        } else {
          held = &val;
        }
      }
    }
    if (kind < 0) in.missing_field("kind");
    if (!have_result) in.missing_field("result");
    return;
  }
  if (v.is_array()) {
    const Array& a = v.as_array();
    // Length is settled before either element is examined, unlike in the text reader: here a lone
    // unknown name reports length 1.
    if (a.size() < 2) in.fail(fmt::format("invalid length {}, expected {}", a.size(), kExpected));
    if (a.size() > 2) {
      if (in.src() == Src::generic)
        in.fail(fmt::format("invalid length {}, expected fewer elements in array", a.size()));
      in.fail(fmt::format("invalid length {}, expected 2 elements in sequence", a.size()));
    }
    if (!a[0].is_string()) in.invalid_type(a[0], "variant identifier");
    int kind = kind_index(in, a[0].as_string());
    in.push_index(1);
    kResultOps[static_cast<std::size_t>(kind)]->read_value(in, a[1], emplace(d, kind));
    in.pop();
    return;
  }
  in.invalid_type(v, kExpected);
}

void write(Writer& w, const void* p) {
  const auto& d = *static_cast<const AnalysisData*>(p);
  w.begin_object();
  w.key("kind");
  w.string(analysis::tool_name(d.kind()));
  w.key("result");
  // The operations come from the variant index and the name from `kind()`; the two must agree or
  // the output could not be read back.
  kResultOps[d.result.index()]->write(w, result_at(d));
  w.end_object();
}

void to_value(const void* p, Value& out) {
  const auto& d = *static_cast<const AnalysisData*>(p);
  Value result;
  kResultOps[d.result.index()]->to_value(result_at(d), result);
  Object o;
  // Appending `kind` before `result` keeps the keys in sorted order.
  o.emplace_back("kind", Value(std::string(analysis::tool_name(d.kind()))));
  o.emplace_back("result", std::move(result));
  out = Value(std::move(o));
}

// An envelope always carries a kind and a result, so it never counts as empty.
bool empty(const void*) {
  return false;
}
}  // namespace

const TypeOps Ops<analysis::AnalysisData>::table = {read_text, read_value, write, to_value, empty};

}  // namespace zo_contracts::json::detail
