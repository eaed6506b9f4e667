#pragma once
// The words, English and Chinese, that name each value of the closed scene vocabularies, and how
// a model's text is compared with them. Fixed data of the component, not configurable.

#include <string>
#include <string_view>

#include "zo_contracts/visual/scene_facts.hpp"

namespace zo_understanding {

// The comparable form of a text: trimmed of Unicode white space, lower-cased (all scripts), and
// every space and hyphen-minus replaced one for one by "_". Nothing else changes.
std::string scene_token(std::string_view text);

// A word the model uses to say a fact cannot be told: the empty token, "na", "n/a", "unknown",
// "none_visible".
bool is_unknown_word(std::string_view token);

enum class SceneWordClass { value, unknown_word, no_match };

template <class E>
struct SceneWord {
  SceneWordClass cls = SceneWordClass::no_match;
  E value{};  // meaningful for SceneWordClass::value only
};

// The text against the vocabulary of the field whose type is E (one of the enumerations of the
// scene facts): a word of E first, then an unknown word, else no match.
template <class E>
SceneWord<E> classify_scene_word(std::string_view text);

}  // namespace zo_understanding
