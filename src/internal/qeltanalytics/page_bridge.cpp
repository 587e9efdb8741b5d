// The test items and the page's items, in their least form until their checks arrive: the
// client takes none of them, says so in a debug line, and still refuses a page's text that
// is not a JSON list.
#include "internal/qeltanalytics/json.h"
#include "internal/qeltanalytics/record.h"

namespace orvy::qeltanalytics {

void Client::Test() { record_->Debugf("test items are not sent by this build"); }

Status Client::Forward(std::string_view items) {
  Json list = Json::parse(items, nullptr, false);
  if (!list.is_array()) return orvy::Error("analytics: the page's items are not a JSON list");
  record_->Debugf("%zu page items are not sent by this build", list.size());
  return Ok();
}

}  // namespace orvy::qeltanalytics
