#include "zo_contracts/visual/donor.hpp"

namespace zo_contracts::visual {

Result<DonorWindow> DonorWindow::from_value(const json::Value& v) {
  return from_json_value<DonorWindow>(v);
}

Result<Donor> Donor::from_value(const json::Value& v) {
  return from_json_value<Donor>(v);
}

}  // namespace zo_contracts::visual
