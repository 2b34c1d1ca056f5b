/*
 * Pins down how JSON requests are checked: tests build a request in memory, pass it to a validator
 * and compare the exact error text, so both the wording and the order of the checks are fixed
 * here. Most go through failureOf, which turns a thrown ImageHelperError into a string that a
 * table of cases can hold. The envelope and limitsRequest helpers supply the request shapes that
 * tests then vary. The last tests turn from requests to the profile table that format names and
 * profile names are looked up in. No test changes shared state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "commands/image/core/image_error.h"
#include "commands/image/protocol/validation.h"

using namespace commands;

namespace {

const char* zeroUUID = "00000000-0000-0000-0000-000000000000";

// Runs check and returns "" on success or the failure message.
template <typename F>
std::string failureOf(F check) {
  // Only ImageHelperError is turned into text; another exception type escapes and fails the test
  // instead of passing for a validation message.
  try {
    check();
    // The empty string stands for success, so a check has to throw with a non-empty message to be
    // seen as failing.
    return "";
  } catch (const ImageHelperError& error) {
    return error.message();
  }
}

const char* jpegToPng = "jpeg-to-png/oriented-rgb/v1";

// A request whose three fields are all acceptable, so that when a case replaces one of them, that
// field alone explains the failure.
Json envelope() { return Json{{"protocol_version", 1}, {"request_id", zeroUUID}, {"profile", jpegToPng}}; }

TEST(Envelope, Checks) {
  // The patch holds the fields to overwrite, and an empty message means the patched request must
  // still pass. The empty patch proves the unpatched envelope valid. Version 1 may also arrive as
  // 1.0 or true, but not as the string "1"; names and UUIDs get no trimming, so a trailing space
  // or surrounding braces are refused.
  struct Case {
    Json patch;
    std::string message;
  } cases[] = {
      {Json::object(), ""},
      {{{"protocol_version", 1.0}}, ""},
      {{{"protocol_version", true}}, ""},
      {{{"protocol_version", "1"}}, "protocol_version must be 1"},
      {{{"protocol_version", 2}}, "protocol_version must be 1"},
      {{{"protocol_version", 0}}, "protocol_version must be 1"},
      {{{"protocol_version", false}}, "protocol_version must be 1"},
      {{{"protocol_version", nullptr}}, "protocol_version must be 1"},
      {{{"request_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}}, ""},
      {{{"request_id", "00000000000000000000000000000000"}}, "request_id must be a UUID"},
      {{{"request_id", "00000000-0000-0000-0000-00000000000g"}}, "request_id must be a UUID"},
      {{{"request_id", "{00000000-0000-0000-0000-000000000000}"}}, "request_id must be a UUID"},
      {{{"request_id", 7}}, "request_id must be a UUID"},
      {{{"profile", "heic-to-jpeg/oriented-opaque-quality90/v1"}}, ""},
      {{{"profile", "heic-to-jpeg/oriented-opaque-quality90/v1 "}}, "unsupported image profile"},
      {{{"profile", "JPEG-to-png/oriented-rgb/v1"}}, "unsupported image profile"},
      {{{"profile", nullptr}}, "unsupported image profile"},
  };
  for (const auto& c : cases) {
    // A fresh envelope for each case keeps one patch from leaking into the next.
    Json request = envelope();
    request.update(c.patch);
    EXPECT_EQ(failureOf([&] { validateEnvelope(request); }), c.message) << c.patch;
  }
  // The first failing check is the one reported.
  EXPECT_EQ(failureOf([] { validateEnvelope(Json{{"protocol_version", 3}}); }), "protocol_version must be 1");
  // update can replace a field but not remove it, so the absent profile needs its own request. It
  // is reported just like an unknown one.
  Json noProfile = envelope();
  noProfile.erase("profile");
  EXPECT_EQ(failureOf([&] { validateEnvelope(noProfile); }), "unsupported image profile");
}

// Both lists are printed even when one is empty, and names are in byte order, which puts capitals
// first: b, a and B come out as B,a,b.
TEST(ExactKeys, ListsUnknownAndMissingSorted) {
  const std::set<std::string> keys{"device", "inode"};
  EXPECT_EQ(failureOf([&] { requireExactKeys(Json{{"device", 1}, {"inode", 2}}, keys); }), "");
  EXPECT_EQ(failureOf([&] { requireExactKeys(Json{{"device", 1}}, keys); }),
            "request fields differ; unknown= missing=inode");
  EXPECT_EQ(failureOf([&] { requireExactKeys(Json{{"device", 1}, {"inode", 2}, {"x", 0}}, keys); }),
            "request fields differ; unknown=x missing=");
  EXPECT_EQ(failureOf([&] { requireExactKeys(Json{{"b", 1}, {"a", 2}, {"B", 3}}, keys); }),
            "request fields differ; unknown=B,a,b missing=device,inode");
}

// Paths are refused rather than normalized: no trailing or doubled slash, and no component that is
// exactly "." or "..". Dots inside a longer name are fine, hence "/..a/b." passes. The string with
// a zero byte is built with its length of 4, since otherwise it would end at "/a" and test an
// acceptable path.
TEST(AbsolutePath, Forms) {
  struct Case {
    Json value;
    bool accepted;
  } cases[] = {
      {"/", true},          {"/a/b.jpg", true},   {"/a b/ü.png", true},     {"a/b", false},
      {"", false},          {"/a/", false},       {"/a//b", false},         {"/a/./b", false},
      {"/a/../b", false},   {"/a/..", false},     {"/.", false},            {7, false},
      {nullptr, false},     {std::string("/a\0b", 4), false},              {"/..a/b.", true},
  };
  for (const auto& c : cases) {
    Json object{{"output_path", c.value}};
    EXPECT_EQ(failureOf([&] { absolutePath(object, "output_path"); }),
              c.accepted ? "" : "output_path must be an absolute normalized path")
        << c.value;
  }
}

TEST(Identity, FullUnsignedRange) {
  // Wraps the identity under the field name that the messages below repeat as their prefix.
  auto identityOf = [](Json identity) {
    return failureOf([&] { expectedIdentity(Json{{"expected_input_identity", identity}}, "expected_input_identity"); });
  };
  EXPECT_EQ(identityOf(Json{{"device", 1}, {"inode", 18446744073709551615u}}), "");
  // Parsing from text covers the route a real request takes: 18446744073709551615 is the largest
  // 64-bit unsigned value and must come back exactly, not rounded through a double.
  Json parsed = Json::parse(R"({"device": 0, "inode": 18446744073709551615})");
  CreatedIdentity identity = expectedIdentity(Json{{"k", parsed}}, "k");
  EXPECT_EQ(identity, (CreatedIdentity{0, 18446744073709551615u}));
  EXPECT_EQ(identityOf(Json{{"device", 5.0}, {"inode", 1}}), "");
  // Values that must not be coerced to an unsigned integer. The parsed one is 2^64, one more than
  // the largest value accepted above, so it must not wrap round to 0.
  struct Case {
    Json device;
  } refused[] = {{-1}, {1.5}, {true}, {"1"}, {nullptr}, {Json::parse("18446744073709551616")}, {Json::array()}};
  for (const auto& c : refused)
    EXPECT_EQ(identityOf(Json{{"device", c.device}, {"inode", 1}}),
              "expected_input_identity.device must be an unsigned integer")
        << c.device;
  EXPECT_EQ(identityOf(Json{{"device", 1}, {"inode", -2}}), "expected_input_identity.inode must be an unsigned integer");
  // A wrong set of keys is reported without the field's name, unlike a wrong value or a
  // non-object.
  EXPECT_EQ(identityOf(Json{{"device", 1}}), "request fields differ; unknown= missing=inode");
  EXPECT_EQ(identityOf(Json::array()), "expected_input_identity must be an identity object");
}

TEST(Digest, LowercaseOnly) {
  std::string good(64, 'a');
  auto digestOf = [](Json value) { return failureOf([&] { sha256String(Json{{"d", value}}, "d"); }); };
  EXPECT_EQ(digestOf(good), "");
  EXPECT_EQ(digestOf(std::string(64, 'A')), "d must be a lowercase SHA-256 digest");
  EXPECT_EQ(digestOf(std::string(63, 'a')), "d must be a lowercase SHA-256 digest");
  EXPECT_EQ(digestOf(std::string(65, 'a')), "d must be a lowercase SHA-256 digest");
  // The right length of 64, so it is the "g", which is no hex digit, that gets it refused.
  EXPECT_EQ(digestOf(std::string(63, 'a') + "g"), "d must be a lowercase SHA-256 digest");
  EXPECT_EQ(digestOf(7), "d must be a lowercase SHA-256 digest");
}

TEST(PositiveInteger, MaxPixels) {
  const std::string message = "max_pixels must be a positive integer no greater than 100000000";
  // A whole number written as 5.0 counts as an integer, while true does not, unlike in
  // protocol_version. 1e300 is also whole but far above the cap; it has to be compared before any
  // conversion, because converting a double that is out of an integer's range is undefined in C++.
  struct Case {
    Json value;
    bool accepted;
  } cases[] = {{100000000, true}, {1, true},      {5.0, true},  {100000001, false}, {0, false},
               {-5, false},       {2.5, false},   {true, false}, {"100", false},    {nullptr, false},
               {1e300, false}};
  for (const auto& c : cases)
    EXPECT_EQ(failureOf([&] { positiveRequestInteger(Json{{"max_pixels", c.value}}, "max_pixels", 100000000); }),
              c.accepted ? "" : message)
        << c.value;
}

// The parameters are Json rather than integers so that a test can also pass a value of the wrong
// type, such as "64".
Json limitsRequest(Json input, Json output, Json pixels, Json memory) {
  return Json{{"limits",
               {{"max_input_bytes", input}, {"max_output_bytes", output}, {"max_pixels", pixels}, {"max_memory_mb", memory}}}};
}

TEST(Limits, MemoryBudget) {
  // The pixel limit is lowered to what memory allows: 64 MiB less 8 MiB of input and 8 MiB of
  // output leaves 50331648 bytes, and at 24 bytes a pixel that is 2097152 pixels.
  ImageLimits limits = imageLimits(limitsRequest(8 << 20, 8 << 20, 100000000, 64));
  EXPECT_EQ(limits.maxInputBytes, 8 << 20);
  EXPECT_EQ(limits.maxOutputBytes, 8 << 20);
  EXPECT_EQ(limits.maxPixels, 2097152);

  // Here memory would allow about 648 million pixels, so the requested 100000000 stands: the
  // budget can lower the limit but not raise it.
  ImageLimits large = imageLimits(limitsRequest(536870912, 1073741824, 100000000, 16384));
  EXPECT_EQ(large.maxPixels, 100000000);

  // Hands back the whole error, since failureOf keeps only the message and these cases also check
  // the kind.
  auto caught = [](const Json& request) -> std::optional<ImageHelperError> {
    try {
      imageLimits(request);
    } catch (const ImageHelperError& error) {
      return error;
    }
    return std::nullopt;
  };
  // In both requests input and output use up the memory exactly, 8 + 8 = 16 MiB and 512 + 1024 =
  // 1536 MiB, leaving nothing for pixels.
  for (const Json& request : {limitsRequest(8 << 20, 8 << 20, 100000000, 16),
                              limitsRequest(536870912, 1073741824, 100000000, 1536)}) {
    auto error = caught(request);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ImageHelperError::Case::limit);
    EXPECT_EQ(error->message(), "memory");
  }
  // The budget just reaching one pixel passes; one byte less fails.
  EXPECT_EQ(imageLimits(limitsRequest((1 << 20) - 25, 1, 1000, 1)).maxPixels, 1);
  // The line above leaves 1048576 - 1048551 - 1 = 24 bytes, enough for one pixel; this one leaves
  // 23, so the limit would be zero pixels and the request is refused.
  EXPECT_TRUE(caught(limitsRequest((1 << 20) - 24, 1, 1000, 1)));
}

TEST(Limits, ShapeAndOrder) {
  EXPECT_EQ(failureOf([] { imageLimits(Json{{"limits", 5}}); }), "limits must be an object");
  EXPECT_EQ(failureOf([] { imageLimits(Json::object()); }), "limits must be an object");
  EXPECT_EQ(failureOf([] { imageLimits(Json{{"limits", {{"max_pixels", 1}}}}); }),
            "request fields differ; unknown= missing=max_input_bytes,max_memory_mb,max_output_bytes");
  // With several values out of range, the one reported shows the order: input before the rest,
  // then, in the next check, output before pixels and memory.
  EXPECT_EQ(failureOf([] { imageLimits(limitsRequest(0, 0, 0, 0)); }),
            "max_input_bytes must be a positive integer no greater than 536870912");
  EXPECT_EQ(failureOf([] { imageLimits(limitsRequest(1, 1073741825, 0, 0)); }),
            "max_output_bytes must be a positive integer no greater than 1073741824");
  EXPECT_EQ(failureOf([] { imageLimits(limitsRequest(1, 1, 1, 20000)); }),
            "max_memory_mb must be a positive integer no greater than 16384");
}

TEST(Limits, MemoryLimitNeverFails) {
  // The memory limit is read on its own: the three zeros beside it would make imageLimits throw,
  // yet 64 is still returned.
  EXPECT_EQ(imageMemoryLimit(limitsRequest(0, 0, 0, 64)), 64);
  EXPECT_EQ(imageMemoryLimit(limitsRequest(0, 0, 0, 16384)), 16384);
  // Out of range, wrong type or absent, the result is empty rather than an exception, which would
  // fail this test.
  for (const Json& request : {limitsRequest(0, 0, 0, 20000), limitsRequest(0, 0, 0, 0), limitsRequest(0, 0, 0, "64"),
                              Json{{"limits", 64}}, Json::object(), Json{{"limits", {{"x", 1}}}}})
    EXPECT_FALSE(imageMemoryLimit(request)) << request;
}

TEST(ProbeItems, Checks) {
  // The outer braces make an array and each inner pair an object. Only the target format is given;
  // the source container follows from the profile it selects.
  auto items = probeItems(Json{{"items", {{{"path", "/a.jpg"}, {"to", "png"}}, {{"path", "/b.heic"}, {"to", "jpg"}}}}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, "/a.jpg");
  EXPECT_EQ(items[0].profile->source.container, platform::Container::jpeg);
  EXPECT_EQ(items[1].profile->source.container, platform::Container::heic);

  const std::string arrayMessage = "items must be an array of 1 to 5000 entries";
  Json item{{"path", "/a.jpg"}, {"to", "png"}};
  EXPECT_EQ(failureOf([&] { probeItems(Json{{"items", Json::array()}}); }), arrayMessage);
  EXPECT_EQ(failureOf([&] { probeItems(Json{{"items", Json(std::vector<Json>(5001, item))}}); }), arrayMessage);
  // Exactly 5000 entries pass, and identical entries are not refused as duplicates.
  EXPECT_EQ(failureOf([&] { probeItems(Json{{"items", Json(std::vector<Json>(5000, item))}}); }), "");
  // A bare object is refused although it has two members, so its size alone must not let it pass
  // as a list.
  EXPECT_EQ(failureOf([&] { probeItems(Json{{"items", item}}); }), arrayMessage);
  EXPECT_EQ(failureOf([&] { probeItems(Json{{"items", {item, 5}}}); }), "each item must be an object");
  EXPECT_EQ(failureOf([&] { probeItems(Json{{"items", {{{"path", "/a"}}}}}); }), "request fields differ; unknown= missing=to");
  EXPECT_EQ(failureOf([&] { probeItems(Json{{"items", {{{"path", "/a"}, {"to", "jpeg"}}}}}); }),
            "unsupported image format pair");
  EXPECT_EQ(failureOf([&] { probeItems(Json{{"items", {{{"path", "/a"}, {"to", 5}}}}}); }),
            "unsupported image format pair");
  EXPECT_EQ(failureOf([&] { probeItems(Json{{"items", {{{"path", "a.jpg"}, {"to", "png"}}}}}); }),
            "path must be an absolute normalized path");
}

TEST(ProfileForOutput, Pairs) {
  using platform::Container;
  EXPECT_EQ(profileForOutput("png").name, jpegToPng);
  EXPECT_EQ(profileForOutput("png").source.container, Container::jpeg);
  EXPECT_EQ(profileForOutput("png").output.container, Container::png);
  EXPECT_EQ(profileForOutput("jpg").name, "heic-to-jpeg/oriented-opaque-quality90/v1");
  EXPECT_EQ(profileForOutput("jpg").source.container, Container::heic);
  EXPECT_EQ(profileForOutput("jpg").output.container, Container::jpeg);
  // The lookup is exact: "jpeg" is not taken for "jpg", case matters, and "heic" is refused
  // because it occurs only as a source.
  for (const char* format : {"jpeg", "PNG", "", "heic"})
    EXPECT_EQ(failureOf([&] { profileForOutput(format); }), "unsupported image format pair") << format;
}

// Each profile is found by its name and by its output extension alone: two rows sharing
// either would make requests ambiguous.
TEST(ConversionProfiles, NamesAndExtensionsSelectOneRow) {
  // Iterating by reference matters, as the lookups are compared by address and a copy would never
  // match. If two rows shared a name, both lookups would return the same row and the check would
  // fail for the other.
  for (const ConversionProfile& profile : conversionProfiles) {
    EXPECT_EQ(profileNamed(profile.name), &profile) << profile.name;
    EXPECT_EQ(profileWriting(profile.outputExtension), &profile) << profile.name;
    EXPECT_NE(profile.source.container, profile.output.container) << profile.name;
  }
  EXPECT_EQ(fallbackProfile.name, jpegToPng);
  // These lookups report an unknown name with a null pointer, whereas profileForOutput throws.
  EXPECT_EQ(profileNamed("JPEG-to-png/oriented-rgb/v1"), nullptr);
  EXPECT_EQ(profileNamed(""), nullptr);
}

}  // namespace
