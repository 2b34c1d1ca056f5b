// korvane-ocr.so: text recognition over Tesseract's LSTM engine, behind the C table of
// ocr_module.h. No exception and no message leaves this file: Tesseract writes to
// /dev/null, Leptonica to a handler that drops.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/ocr/ocr_module.h"

namespace {

// Debian's tesseract-ocr-eng puts the English model here.
constexpr const char* tessdataDirectory = "/usr/share/tesseract-ocr/5/tessdata";
constexpr const char* language = "eng";

// Init-only settings. lstm_use_matrix 0 loads the LSTM engine without its word, number
// and punctuation dictionaries, which is what switches language correction off for
// LSTM (the load_*_dawg settings reach only the legacy engine's dictionary; they are
// turned off too, so nothing of it is loaded either).
const std::vector<std::string> settingNames = {
    "debug_file",     "lstm_use_matrix",  "load_system_dawg", "load_freq_dawg",  "load_punc_dawg",
    "load_number_dawg", "load_unambig_dawg", "load_bigram_dawg", "user_words_suffix", "user_patterns_suffix",
};
const std::vector<std::string> settingValues = {
    "/dev/null", "0", "0", "0", "0", "0", "0", "0", "", "",
};

class Recognizer {
 public:
  Recognizer() {
    // tprintf goes to standard error until debug_file is set, and Init may already talk.
    api_.SetVariable("debug_file", "/dev/null");
    ready_ = api_.Init(tessdataDirectory, language, tesseract::OEM_LSTM_ONLY, nullptr, 0, &settingNames,
                       &settingValues, false) == 0;
    // Whole pages with columns and blocks, as a page scanner or photo gives them.
    if (ready_) api_.SetPageSegMode(tesseract::PSM_AUTO);
  }
  ~Recognizer() { api_.End(); }
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  bool ready() const { return ready_; }
  tesseract::TessBaseAPI& api() { return api_; }

 private:
  tesseract::TessBaseAPI api_;
  bool ready_ = false;
};

// Made on the first page and kept: loading the model costs more than a small page.
Recognizer& recognizer() {
  static Recognizer instance;
  return instance;
}

char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size()));
  if (copy) std::memcpy(copy, text.data(), text.size());
  return copy;
}

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Tesseract keeps coordinates in 16 bits.
constexpr int64_t maxRecognizedSide = INT16_MAX;

// Small text is enlarged until the median height of its marks (about the x-height) is
// this many pixels, an em of about 30: 10-point text drawn at 144 dpi is read with
// half the errors that way. Smaller gains are not worth the time, and an enlarged page
// stays within this many pixels.
constexpr double wantedMarkHeight = 16.5;
constexpr double smallestEnlargement = 1.25;
constexpr double largestEnlargement = 3;
constexpr double maxEnlargedPixels = 50e6;

struct BoxaDeleter {
  void operator()(Boxa* boxa) const { boxaDestroy(&boxa); }
};

// The caller's samples as an 8-bit gray or 32-bit RGB picture of Leptonica's own.
PixPtr pixOf(const KorvaneOcrPixels* pixels) {
  const auto width = static_cast<l_int32>(pixels->width);
  const auto height = static_cast<l_int32>(pixels->height);
  PixPtr pix(pixCreate(width, height, pixels->components == 1 ? 8 : 32));
  if (!pix) return nullptr;
  const l_int32 wordsPerLine = pixGetWpl(pix.get());
  l_uint32* data = pixGetData(pix.get());
  const uint8_t* in = pixels->samples;
  for (l_int32 y = 0; y < height; ++y) {
    l_uint32* line = data + static_cast<size_t>(y) * wordsPerLine;
    if (pixels->components == 1) {
      for (l_int32 x = 0; x < width; ++x) SET_DATA_BYTE(line, x, *in++);
    } else {
      for (l_int32 x = 0; x < width; ++x, in += 3)
        line[x] = static_cast<l_uint32>(in[0]) << 24 | static_cast<l_uint32>(in[1]) << 16 | static_cast<l_uint32>(in[2]) << 8;
    }
  }
  return pix;
}

// Median height of the dark connected components of the page: about the x-height of
// its body text. 0 when the page has too few marks to tell.
double medianMarkHeight(Pix* page) {
  PixPtr gray(pixConvertTo8(page, 0));
  PixPtr binary(gray ? pixConvertTo1(gray.get(), 128) : nullptr);
  if (!binary) return 0;
  std::unique_ptr<Boxa, BoxaDeleter> boxes(pixConnComp(binary.get(), nullptr, 8));
  if (!boxes) return 0;
  std::vector<l_int32> heights;
  const l_int32 count = boxaGetCount(boxes.get());
  for (l_int32 i = 0; i < count; ++i) {
    l_int32 x, y, width, height;
    // Specks, rules and pictures are no letters.
    if (boxaGetBoxGeometry(boxes.get(), i, &x, &y, &width, &height) == 0 && height >= 4 && height <= 300 &&
        width <= 4 * height)
      heights.push_back(height);
  }
  constexpr size_t fewestMarks = 20;
  if (heights.size() < fewestMarks) return 0;
  std::nth_element(heights.begin(), heights.begin() + static_cast<long>(heights.size() / 2), heights.end());
  return heights[heights.size() / 2];
}

// How much to enlarge the page so its text reaches wantedMarkHeight; 1 for none.
double enlargement(Pix* page) {
  const double height = medianMarkHeight(page);
  if (height <= 0) return 1;
  const double pixels = static_cast<double>(pixGetWidth(page)) * pixGetHeight(page);
  const double longest = std::max(pixGetWidth(page), pixGetHeight(page));
  const double factor = std::min({wantedMarkHeight / height, largestEnlargement, std::sqrt(maxEnlargedPixels / pixels),
                                  (maxRecognizedSide - 1) / longest});
  return factor >= smallestEnlargement ? factor : 1;
}

int recognize(const KorvaneOcrPixels* pixels, int32_t sourceDpi, char** text, size_t* length) {
  *text = nullptr;
  *length = 0;
  try {
    if (!pixels || !pixels->samples || (pixels->components != 1 && pixels->components != 3)) return KORVANE_OCR_FAILED;
    if (pixels->width < 1 || pixels->height < 1 || pixels->width > INT32_MAX / 4 || pixels->height > INT32_MAX / 4)
      return KORVANE_OCR_FAILED;
    Recognizer& engine = recognizer();
    if (!engine.ready()) return KORVANE_OCR_FAILED;
    tesseract::TessBaseAPI& api = engine.api();
    PixPtr page = pixOf(pixels);
    if (!page) return KORVANE_OCR_FAILED;
    // A side over the recognizer's limit is scaled down to it, as little as that takes.
    double scale = 1;
    const int64_t longest = std::max(pixels->width, pixels->height);
    if (longest > maxRecognizedSide) {
      scale = static_cast<double>(maxRecognizedSide) / static_cast<double>(longest);
      PixPtr scaled(pixScale(page.get(), static_cast<l_float32>(scale), static_cast<l_float32>(scale)));
      if (!scaled || std::max(pixGetWidth(scaled.get()), pixGetHeight(scaled.get())) > maxRecognizedSide)
        return KORVANE_OCR_FAILED;
      page = std::move(scaled);
    }
    // Lines skewed by a few degrees are lost whole by the page layout analysis; Leptonica
    // finds the skew within a few degrees (never a quarter turn) and turns it back.
    if (PixPtr straight{pixDeskew(page.get(), 0)}) page = std::move(straight);
    if (const double factor = enlargement(page.get()); factor != 1) {
      PixPtr enlarged(pixScale(page.get(), static_cast<l_float32>(factor), static_cast<l_float32>(factor)));
      if (enlarged) {
        page = std::move(enlarged);
        scale *= factor;
      }
    }
    api.SetImage(page.get());
    if (sourceDpi > 0) api.SetSourceResolution(static_cast<int>(sourceDpi * scale + 0.5));
    if (api.Recognize(nullptr) != 0) {
      api.Clear();
      return KORVANE_OCR_FAILED;
    }
    std::string joined;
    std::unique_ptr<tesseract::ResultIterator> lines(api.GetIterator());
    if (lines) {
      do {
        std::unique_ptr<char[]> line(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!line) continue;
        std::string value(line.get());
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
        if (value.empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += value;
      } while (lines->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    if (joined.empty()) return KORVANE_OCR_OK;
    *text = copyText(joined);
    if (!*text) return KORVANE_OCR_FAILED;
    *length = joined.size();
    return KORVANE_OCR_OK;
  } catch (...) {
    return KORVANE_OCR_FAILED;
  }
}

void releaseText(char* text) { std::free(text); }

void dropLeptonicaMessage(const char*) {}

const KorvaneOcrTable table = {KORVANE_OCR_TABLE_VERSION, recognize, releaseText};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* korvane_module_entry() {
  // Leptonica prints to standard error by default.
  setMsgSeverity(L_SEVERITY_NONE);
  leptSetStderrHandler(dropLeptonicaMessage);
  return &table;
}
