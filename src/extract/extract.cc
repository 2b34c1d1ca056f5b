#include "extract/extract.h"

#include "frame/fail.h"

Json extractReply(const Json& request) {
  auto path = request.find("path");
  if (path == request.end() || !path->is_string() || path->get_ref<const std::string&>().empty())
    fail("extract requires a path", "usage");
  return Json{{"ok", false}, {"error", "extract is not available in this build"}, {"code", "helper_error"}};
}
