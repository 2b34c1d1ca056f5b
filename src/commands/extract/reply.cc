/*
 * Builds both forms of the extract reply with the same nine keys, so a caller can read any key
 * without first testing that it exists. The elapsed time is taken while the object is built, which
 * is why a reader calls these functions as its last step.
 */
#include "commands/extract/reply.h"

namespace commands {

namespace {

// The steady clock keeps the result from jumping or going negative when the wall clock is set.
double secondsSince(StartMark began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

Json optionalText(std::optional<std::string_view> value) {
  return value ? Json(std::string(*value)) : Json(nullptr);
}

}  // namespace

// Does not check that exactly one of reason and limit is given; callers keep that rule.
Json none(std::optional<std::string_view> reason, std::optional<std::string_view> limit, std::int64_t pages,
          StartMark began) {
  return Json{{"ok", true},           {"source", "none"},     {"engine", nullptr},
              {"text", ""},           {"pages", pages},       {"pages_read", 0},
              {"seconds", secondsSince(began)}, {"limit", optionalText(limit)}, {"reason", optionalText(reason)}};
}

Json textReply(std::string_view source, std::string_view engine, std::string text, std::int64_t pages,
               std::int64_t pagesRead, StartMark began) {
  return Json{{"ok", true},
              {"source", std::string(source)},
              {"engine", std::string(engine)},
              {"text", std::move(text)},
              {"pages", pages},
              {"pages_read", pagesRead},
              {"seconds", secondsSince(began)},
              {"limit", nullptr},
              {"reason", nullptr}};
}

}  // namespace commands
