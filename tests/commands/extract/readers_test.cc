// The page logic of extract over fake facilities: which reader labels what, and which
// reason or limit stops it, without the PDF, OCR or image modules.
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/extract/extract.h"
#include "commands/extract/readers.h"

using namespace commands;

namespace {

// Tests fill this by position, so the order of the fields is part of how the cases read: {"",
// 300.25, 100} sets layer, width and height, and {"", 100, 50, true} also sets outOfMemory. An
// empty layer is not the same as a missing one: it stands for a scan, which the reader goes on to
// draw and recognize.
struct FakePage {
  std::optional<std::string> layer;  // nothing: the page cannot be fetched
  double width = 100;                // points
  double height = 50;
  bool outOfMemory = false;  // drawing it throws std::bad_alloc
  bool textRunsAway = false;     // its text, or its drawing, never ends
  bool drawingRunsAway = false;
};

// Sleeps instead of spinning, so a hung page costs no processor time. It never returns and offers
// no way to stop it, so a test that reaches it must run the reader in a process that can be ended
// from outside.
[[noreturn]] void runAway() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A document held in memory, one FakePage for each page. A single flag answers both isEncrypted
// and isLocked, so a document that is encrypted yet readable cannot be set up with it.
class FakeDocument final : public platform::PdfDocument {
 public:
  explicit FakeDocument(std::vector<FakePage> pages, bool locked = false) : pages_(std::move(pages)), locked_(locked) {}
  bool isEncrypted() const override { return locked_; }
  bool isLocked() const override { return locked_; }
  std::int64_t pageCount() const override { return static_cast<std::int64_t>(pages_.size()); }
  // The hang comes before the layer is looked at, so such a page never gives its text, whatever
  // its layer holds.
  std::optional<std::string> pageText(std::int64_t index) const override {
    if (page(index).textRunsAway) runAway();
    return page(index).layer;
  }
  std::optional<platform::PdfPageSize> mediaBox(std::int64_t index) const override {
    return platform::PdfPageSize{page(index).width, page(index).height};
  }
  // Gives a one-component bitmap of exactly the size asked for, all samples 255, so the size the
  // recognizer later sees is the one the reader computed. The call is counted before the page can
  // hang or throw, so failed drawings count as well.
  std::optional<platform::PdfBitmap> render(std::int64_t index, std::int64_t width, std::int64_t height) const override {
    ++renders;
    if (page(index).drawingRunsAway) runAway();
    if (page(index).outOfMemory) throw std::bad_alloc();
    platform::PdfBitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.components = 1;
    bitmap.samples.assign(static_cast<std::size_t>(width * height), 255);
    return bitmap;
  }
  // Mutable because render is const. A count of zero proves that a limit stopped the reader before
  // it drew anything.
  mutable int renders = 0;

 private:
  // The index is not checked: it has to lie between 0 and pageCount() - 1.
  const FakePage& page(std::int64_t index) const { return pages_[static_cast<std::size_t>(index)]; }
  std::vector<FakePage> pages_;
  bool locked_;
};

// An image that is nothing but its header facts: container, frame count, width and height.
// Whatever the reader decides before decoding has to come from these.
class FakeImage final : public platform::ImageSource {
 public:
  // decodes counts the decodes; it outlives the source, which the reader destroys.
  FakeImage(platform::Container container, std::size_t count, std::int64_t width, std::int64_t height, int& decodes)
      : container_(container), count_(count), decodes_(decodes) {
    properties_ = Json{{platform::property::pixelWidth, width}, {platform::property::pixelHeight, height}};
  }
  platform::Container container() const override { return container_; }
  std::size_t count() const override { return count_; }
  platform::AuxiliarySet auxiliary() const override { return {}; }
  bool outOfMemory = false;  // decoding throws std::bad_alloc
  const Json* properties() const override { return &properties_; }
  // The arguments are ignored, the pixel limit among them, so an image over the limit is stopped
  // only if the reader compares the header's size itself. The count goes up before the throw, so a
  // decode that runs out of memory is counted too.
  std::optional<platform::DecodedImage> decode(std::int64_t, bool*, bool) const override {
    ++decodes_;
    if (outOfMemory) throw std::bad_alloc();
    platform::DecodedImage image;
    image.width = properties_[platform::property::pixelWidth].get<std::int64_t>();
    image.height = properties_[platform::property::pixelHeight].get<std::int64_t>();
    image.components = 3;
    image.samples.assign(static_cast<std::size_t>(image.width * image.height * 3), 0);
    return image;
  }

 private:
  platform::Container container_;
  std::size_t count_;
  int& decodes_;
  Json properties_;
};

// Recognition answers `text` (nothing: the recognizer failed) and records what it saw.
class FakeFacilities final : public ExtractFacilities {
 public:
  explicit FakeFacilities(std::optional<std::string> text) : text_(std::move(text)) {}
  std::unique_ptr<platform::PdfDocument> openPdf(int) const override { return nullptr; }
  // Hands the stored image over, which leaves the member null: each image serves one call, and a
  // test must set a new one before it reads again.
  std::unique_ptr<platform::ImageSource> openImage(std::span<const std::uint8_t>) const override {
    return std::move(image);
  }
  // The size and resolution are recorded before the answer is given, so a recognizer that fails
  // still shows what it was asked.
  std::optional<std::string> recognizeText(const platform::PixelView& pixels, int sourceDpi) const override {
    seen.push_back({pixels.width, pixels.height, sourceDpi});
    return text_;
  }
  struct Seen {
    std::int64_t width, height;
    int dpi;
  };
  mutable std::vector<Seen> seen;
  mutable std::unique_ptr<platform::ImageSource> image;

 private:
  std::optional<std::string> text_;
};

// In order: pages, characters and pixels, all far above what the small documents here need, so a
// case using these limits is not stopped by one. Fields not listed, such as pageSeconds, keep
// their defaults.
constexpr ExtractLimits roomy{8, 6000, 40000000};

Json pdf(const FakeDocument& document, const FakeFacilities& facilities, ExtractLimits limits = roomy) {
  return extractPdf(document, limits, facilities, std::chrono::steady_clock::now());
}

// One page decides for the whole document: if a page gives no text, the text of the others is
// dropped and the source is "none". Page texts are trimmed and joined with a line feed, so "one"
// and " two \n" become "one\ntwo".
TEST(ExtractPdf, LabelsBySourceOfEachPage) {
  struct Case {
    const char* name;
    std::vector<FakePage> pages;
    std::optional<std::string> recognized;
    const char* source;
    Json engine;
    Json text;
    Json reason;
  };
  // A nullptr in the engine, text or reason column is JSON null. The two failures of recognition
  // differ: text that is only white space gives "unreadable_page", while a recognizer that answers
  // nothing gives "unreadable".
  const Case cases[] = {
      {"text layers only", {{"one"}, {" two \n"}}, "unused", "embedded", "pdfkit", "one\ntwo", nullptr},
      {"scanned pages only", {{""}, {""}}, "scan", "ocr", "vision", "scan\nscan", nullptr},
      {"both kinds", {{"one"}, {""}}, "scan", "mixed", "pdfkit+vision", "one\nscan", nullptr},
      {"a scan recognized as blank", {{"one"}, {""}}, " \n", "none", nullptr, "", "unreadable_page"},
      {"no recognizer", {{""}}, std::nullopt, "none", nullptr, "", "unreadable"},
      {"a page that cannot be fetched", {{"one"}, {std::nullopt}}, "scan", "none", nullptr, "", "unreadable"},
      {"no pages", {}, "scan", "none", nullptr, "", "empty"},
  };
  for (const Case& c : cases) {
    FakeDocument document(c.pages);
    FakeFacilities facilities(c.recognized);
    const Json reply = pdf(document, facilities);
    EXPECT_EQ(reply["source"], c.source) << c.name;
    EXPECT_EQ(reply["engine"], c.engine) << c.name;
    EXPECT_EQ(reply["text"], c.text) << c.name;
    EXPECT_EQ(reply["reason"], c.reason) << c.name;
  }
}

// In the child the command runs in, a page whose text or drawing does not end within its
// budget ends the child, and the reply names the document unreadable among its pages.
TEST(ExtractPdf, APageThatRunsAwayIsUnreadable) {
  // The two pages hang at different steps. The first has a text layer and hangs when it is read;
  // the second has an empty layer, so the reader moves on to draw it and hangs there.
  FakePage text{"two"}, drawing{""};
  text.textRunsAway = true;
  drawing.drawingRunsAway = true;
  for (const FakePage& runaway : {text, drawing}) {
    FakeDocument document({{"one"}, runaway, {"three"}});
    FakeFacilities facilities("scan");
    ExtractLimits limits = roomy;
    // A fifth of a second for each page keeps the test short; the pages that do not hang answer at
    // once.
    limits.pageSeconds = 0.2;
    // The lambda's reply is thrown away, as the child is expected to end before pdf returns. Only
    // the way it ended comes back to the test.
    const platform::SupervisedEnd end = platform::runSupervised([&] {
      pdf(document, facilities, limits);
      return 0;
    });
    EXPECT_EQ(end.kind, platform::SupervisedEnd::Kind::overran) << runaway.textRunsAway;
    // The reply is made from the child's end alone, yet it must say three pages, so the page count
    // has to reach the parent before the page hangs.
    const Json reply = extractLostReply(end);
    EXPECT_EQ(reply["reason"], "unreadable");
    EXPECT_EQ(reply["pages"], 3);
    EXPECT_EQ(reply["source"], "none");
  }
}

// A point is 1/72 inch, so 144 dpi means two pixels to the point. The width 300.25 doubles to
// 600.5 and must come out as 601, not cut to 600; the height 100 gives 200.
TEST(ExtractPdf, ScansAreDrawnAtTwiceTheirSizeAt144Dpi) {
  FakeDocument document({{"", 300.25, 100}});
  FakeFacilities facilities("scan");
  pdf(document, facilities);
  ASSERT_EQ(facilities.seen.size(), 1u);
  EXPECT_EQ(facilities.seen[0].width, 601);
  EXPECT_EQ(facilities.seen[0].height, 200);
  EXPECT_EQ(facilities.seen[0].dpi, 144);
}

// Each limit is tried just below what the document needs, and the pixel and character limits also
// at exactly that amount, which is still allowed. A document with too many pages is refused but
// its real page count is reported.
TEST(ExtractPdf, LimitsStopBeforeTheWork) {
  FakeFacilities facilities("scan");
  FakeDocument twoPages({{"a"}, {"b"}});
  EXPECT_EQ(pdf(twoPages, facilities, {1, 6000, 40000000})["limit"], "pages");
  EXPECT_EQ(pdf(twoPages, facilities, {1, 6000, 40000000})["pages"], 2);

  // A page of 1000 by 1000 points is drawn at 2000 by 2000, which is 4000000 pixels. The count of
  // drawings has to be read before the last call, since that one is within the limit and does
  // draw.
  FakeDocument large({{"", 1000, 1000}});
  EXPECT_EQ(pdf(large, facilities, {8, 6000, 3999999})["limit"], "pixels");
  EXPECT_EQ(large.renders, 0);
  EXPECT_EQ(pdf(large, facilities, {8, 6000, 4000000})["source"], "ocr");

  // Each page counts its text and the line feed after it.
  FakeDocument counted({{"abc"}, {"de"}});
  // "abc" counts 4 and "de" counts 3, so 7 is just enough, although the joined text has only 6
  // characters because no line feed follows the last page.
  EXPECT_EQ(pdf(counted, facilities, {8, 7, 40000000})["text"], "abc\nde");
  EXPECT_EQ(pdf(counted, facilities, {8, 6, 40000000})["limit"], "chars");

  FakeDocument locked({{"a"}, {"b"}, {"c"}}, true);
  const Json reply = pdf(locked, facilities);
  EXPECT_EQ(reply["reason"], "encrypted");
  EXPECT_EQ(reply["pages"], 3);
}

// The fake image is 20 by 10, so 200 pixels, and a limit of 199 is one short. The decodes column
// matters as much as the reply: a refused image must have been decoded zero times, an accepted one
// exactly once.
TEST(ExtractImage, ChecksTheHeaderBeforeDecoding) {
  struct Case {
    const char* name;
    platform::Container container;
    std::size_t count;
    std::int64_t maxPixels;
    const char* field;
    Json value;
    int decodes;
  };
  const Case cases[] = {
      {"recognized", platform::Container::png, 1, 40000000, "source", "ocr", 1},
      {"a TIFF as well", platform::Container::tiff, 1, 40000000, "source", "ocr", 1},
      {"and GIF, BMP and WebP", platform::Container::webp, 1, 40000000, "source", "ocr", 1},
      {"no container", platform::Container::none, 1, 40000000, "reason", "unreadable", 0},
      {"several frames", platform::Container::heic, 2, 40000000, "reason", "multi_frame", 0},
      {"over the pixel limit", platform::Container::jpeg, 1, 199, "limit", "pixels", 0},
  };
  for (const Case& c : cases) {
    FakeFacilities facilities("words");
    int decoded = 0;
    facilities.image = std::make_unique<FakeImage>(c.container, c.count, 20, 10, decoded);
    // The file's bytes can be empty, because the fake openImage ignores them and returns the image
    // set above.
    const Json reply = extractImage({}, {8, 6000, c.maxPixels}, facilities, std::chrono::steady_clock::now());
    EXPECT_EQ(reply[c.field], c.value) << c.name;
    EXPECT_EQ(decoded, c.decodes) << c.name;
  }
}

// A std::bad_alloc from drawing or decoding must end as a reply and not leave the reader. The
// second of three pages throws, so the text already read from the cover is given up, but the page
// count stays 3.
TEST(Extract, MemoryThatCannotBeHadMakesTheFileUnreadable) {
  FakeFacilities facilities("words");
  FakeDocument document({{"cover"}, {"", 100, 50, true}, {""}});
  const Json pdfReply = pdf(document, facilities);
  EXPECT_EQ(pdfReply["reason"], "unreadable");
  EXPECT_EQ(pdfReply["pages"], 3);

  int decoded = 0;
  auto image = std::make_unique<FakeImage>(platform::Container::png, 1, 20, 10, decoded);
  // Set while the pointer still has the fake's own type, before it is moved into the facilities as
  // a plain ImageSource.
  image->outOfMemory = true;
  facilities.image = std::move(image);
  const Json imageReply = extractImage({}, roomy, facilities, std::chrono::steady_clock::now());
  EXPECT_EQ(imageReply["reason"], "unreadable");
  EXPECT_EQ(imageReply["pages"], 1);
}

}  // namespace
