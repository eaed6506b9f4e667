#pragma once
// The words of the search: the full-text terms of any text (the index stores them, the query is
// made of them, so both sides agree) and the Chinese and English words of a window's scene facts.

#include <string>
#include <string_view>

#include "zo_contracts/visual/scene_facts.hpp"

namespace zo_search::index {

// Lower-cased ASCII words (letters and digits), every CJK ideograph of U+4E00..U+9FFF and every
// pair of directly adjacent ones, joined with single spaces; everything else separates words.
std::string text_terms(std::string_view text);

// One line of search words for the scene facts: one phrase per vocabulary value, then the subject
// detail, moods, visible texts and events; blank entries dropped, the rest joined with spaces.
std::string shot_terms(const zo_contracts::visual::SceneFacts& scene);

// The full-text expression of a query: each of its terms in double quotes, joined with " OR ".
// Terms hold only letters, digits and ideographs, so no query text can reach the expression's
// syntax. Empty when the query has no terms.
std::string match_expression(std::string_view query);

}  // namespace zo_search::index
