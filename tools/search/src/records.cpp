// The read and write code of this component's records, compiled once here.

#include "zo_search/index.hpp"

namespace zo_search::index {

ZO_RECORD_DEFINE(IndexedWindow)
ZO_RECORD_DEFINE(SearchCoverage)

}  // namespace zo_search::index
