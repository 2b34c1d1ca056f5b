// What extract answers before any byte of the file is read, which the helper answers
// without a child: the same reply as the whole command, and nothing for a file a reader
// takes.
#include "commands/extract/extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using commands::ExtractUsageFailure;
using commands::extractReply;
using commands::extractReplyUnread;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// No reader is reached in these cases; any that is fails the test.
class NoFacilities final : public commands::ExtractFacilities {
 public:
  std::unique_ptr<platform::PdfDocument> openPdf(int) const override {
    ADD_FAILURE() << "a PDF was opened";
    return nullptr;
  }
  std::unique_ptr<platform::ImageSource> openImage(std::span<const std::uint8_t>) const override {
    ADD_FAILURE() << "an image was opened";
    return nullptr;
  }
  std::optional<std::string> recognizeText(const platform::PixelView&, int) const override { return std::nullopt; }
};

// The reply without its time, or the usage failure's words.
std::string shown(const std::variant<Json, ExtractUsageFailure>& reply) {
  if (const auto* usage = std::get_if<ExtractUsageFailure>(&reply)) return "usage: " + usage->message;
  Json json = std::get<Json>(reply);
  json.erase("seconds");
  return json.dump();
}

TEST(ExtractUnread, AnswersWhatTheCommandAnswersAndLeavesReadersTheirFiles) {
  char pattern[] = "/tmp/korvane-extract-test-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::ofstream(dir + "/notes.txt") << "plain notes\n";
  std::ofstream(dir + "/letter.PDF") << "%PDF-1.4\n";
  std::ofstream(dir + "/photo.jpg") << "not decoded here";
  fs::create_directory(dir + "/folder.pdf");
  fs::create_symlink(dir + "/letter.PDF", dir + "/link.pdf");

  const std::vector<Json> answered = {
      Json::object(),
      {{"path", ""}},
      {{"path", 5}},
      {{"path", dir + "/notes.txt"}},
      {{"path", dir + "/folder.pdf"}},
      {{"path", dir + "/link.pdf"}},
      {{"path", dir + "/absent.pdf"}},
      {{"path", dir + "/letter.PDF" + std::string(1, '\0') + ".txt"}},
      {{"path", dir + "/letter.PDF"}, {"max_bytes", 4}},
  };
  const NoFacilities facilities;
  for (const Json& request : answered) {
    SCOPED_TRACE(request.dump());
    const auto unread = extractReplyUnread(request);
    ASSERT_TRUE(unread.has_value());
    EXPECT_EQ(shown(*unread), shown(extractReply(request, facilities)));
  }
  for (const char* name : {"/letter.PDF", "/photo.jpg"}) {
    EXPECT_FALSE(extractReplyUnread(Json{{"path", dir + name}}).has_value()) << name;
  }
  fs::remove_all(dir);
}

}  // namespace
