// libFuzzer target for the JSON text reader: no input may crash, hang or run away with memory, and
// whatever reads must write back to a text that reads to the same value and writes the same again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zo_contracts/tool_error.hpp"

namespace {
using namespace zo_contracts;

enum class Mood { calm, tense, unknown };
ZO_ENUM_FALLBACK(Mood, Mood::unknown, "calm", "tense", "unknown")

struct Leaf {
  std::uint32_t n = 0;
  std::optional<double> f;
  Mood mood = Mood::calm;
  std::vector<std::string> tags;
};
ZO_RECORD(Leaf, ZO_F(n), ZO_F(f), ZO_F(mood).def(), ZO_F(tags).def().skip())
ZO_RECORD_DEFINE(Leaf)

struct Doc {
  std::string id;
  std::int64_t t_us = 0;
  std::vector<Leaf> leaves;
  std::map<std::string, float> scores;
  std::optional<std::pair<std::uint8_t, bool>> pair;
  json::Value any;
  std::optional<ToolError> error;
};
ZO_RECORD(Doc, ZO_F(id), ZO_F(t_us).def(), ZO_F(leaves).def(), ZO_F(scores).def(), ZO_F(pair).def().skip(),
          ZO_F(any).def(), ZO_F(error).def().skip())
ZO_RECORD_DEFINE(Doc)

template <class T>
void round_trip(std::string_view text) {
  auto first = json::parse<T>(text);
  if (!first) return;
  auto w1 = json::write(*first);
  if (!w1) return;  // a value that cannot be written (a float beyond f32 range, say) is refused whole
  auto second = json::parse<T>(*w1);
  if (!second) std::abort();
  auto w2 = json::write(*second);
  if (!w2 || *w1 != *w2) std::abort();
  auto pretty = json::write(*second, 2);
  if (!pretty) std::abort();
  auto third = json::parse<T>(*pretty);
  if (!third || *json::write(*third) != *w1) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<Doc>(text);
  round_trip<json::Value>(text);
  auto content = json::parse_content(text);
  if (content) {
    auto v = json::parse_value(text);
    if (!v) std::abort();
    auto doc = json::from_value<Doc>(*v);
    (void)doc;
  }
  return 0;
}
