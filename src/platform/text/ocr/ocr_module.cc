// korvane-ocr.so: text recognition over Tesseract's LSTM engine and TIFF reading over
// libtiff, behind the C table of ocr_module.h. No exception and no message leaves this
// file: Tesseract writes to /dev/null, Leptonica and libtiff to handlers that drop.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <tiffio.h>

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

}  // namespace

// TIFF over memory: libtiff asks through these callbacks and never writes.
struct KorvaneTiff {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  uint64_t offset = 0;
  TIFF* tiff = nullptr;
};

namespace {

tmsize_t readBytes(thandle_t handle, void* buffer, tmsize_t count) {
  auto* file = static_cast<KorvaneTiff*>(handle);
  if (count <= 0 || file->offset >= file->size) return 0;
  const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(count), file->size - file->offset);
  std::memcpy(buffer, file->bytes + file->offset, take);
  file->offset += take;
  return static_cast<tmsize_t>(take);
}

tmsize_t writeBytes(thandle_t, void*, tmsize_t) { return -1; }

toff_t seekBytes(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<KorvaneTiff*>(handle);
  uint64_t base = whence == SEEK_CUR ? file->offset : whence == SEEK_END ? file->size : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  file->offset = base + offset;
  return file->offset;
}

int closeBytes(thandle_t) { return 0; }
toff_t sizeBytes(thandle_t handle) { return static_cast<KorvaneTiff*>(handle)->size; }
int mapNothing(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

int dropTiffMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Largest single allocation libtiff may make for one file: a lying header cannot ask for more.
constexpr tmsize_t maxTiffAllocation = tmsize_t{1} << 30;

KorvaneTiff* openTiff(const uint8_t* bytes, size_t size) {
  try {
    auto file = std::make_unique<KorvaneTiff>();
    file->bytes = bytes;
    file->size = size;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxTiffAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, dropTiffMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropTiffMessage, nullptr);
    // "m": no memory mapping, so libtiff only ever reads through readBytes.
    file->tiff = TIFFClientOpenExt("image", "rm", file.get(), readBytes, writeBytes, seekBytes, closeBytes, sizeBytes,
                                   mapNothing, unmapNothing, options);
    TIFFOpenOptionsFree(options);
    if (!file->tiff) return nullptr;
    return file.release();
  } catch (...) {
    return nullptr;
  }
}

void closeTiff(KorvaneTiff* file) {
  if (!file) return;
  if (file->tiff) TIFFClose(file->tiff);
  delete file;
}

int64_t tiffFrameCount(KorvaneTiff* file) {
  // Walks the offsets only; libtiff refuses a chain that loops back.
  return static_cast<int64_t>(TIFFNumberOfDirectories(file->tiff));
}

void tiffFrameSize(KorvaneTiff* file, int64_t* width, int64_t* height) {
  *width = 0;
  *height = 0;
  if (!TIFFSetDirectory(file->tiff, 0)) return;
  uint32_t w = 0, h = 0;
  if (TIFFGetField(file->tiff, TIFFTAG_IMAGEWIDTH, &w) == 1) *width = w;
  if (TIFFGetField(file->tiff, TIFFTAG_IMAGELENGTH, &h) == 1) *height = h;
}

int tiffDecode(KorvaneTiff* file, int64_t maxPixels, KorvaneOcrPixels* pixels) {
  *pixels = KorvaneOcrPixels{};
  try {
    int64_t width = 0, height = 0;
    tiffFrameSize(file, &width, &height);
    if (width < 1 || height < 1) return KORVANE_OCR_FAILED;
    if (width > maxPixels / height) return KORVANE_OCR_TOO_LARGE;
    char message[1024] = {};
    if (!TIFFRGBAImageOK(file->tiff, message)) return KORVANE_OCR_FAILED;
    // Asking for the file's own orientation makes libtiff keep the stored row order.
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(file->tiff, TIFFTAG_ORIENTATION, &orientation);
    const auto count = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::unique_ptr<uint32_t[]> raster(new (std::nothrow) uint32_t[count]);
    if (!raster) return KORVANE_OCR_FAILED;
    if (!TIFFReadRGBAImageOriented(file->tiff, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                   raster.get(), orientation, 1))
      return KORVANE_OCR_FAILED;
    auto* samples = static_cast<uint8_t*>(std::malloc(count * 4));
    if (!samples) return KORVANE_OCR_FAILED;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t abgr = raster[i];
      samples[i * 4 + 0] = static_cast<uint8_t>(TIFFGetR(abgr));
      samples[i * 4 + 1] = static_cast<uint8_t>(TIFFGetG(abgr));
      samples[i * 4 + 2] = static_cast<uint8_t>(TIFFGetB(abgr));
      samples[i * 4 + 3] = static_cast<uint8_t>(TIFFGetA(abgr));
    }
    pixels->width = width;
    pixels->height = height;
    pixels->components = 4;
    // libtiff hands out colour already multiplied by alpha.
    pixels->premultiplied = 1;
    pixels->samples = samples;
    return KORVANE_OCR_OK;
  } catch (...) {
    return KORVANE_OCR_FAILED;
  }
}

int decodePicture(const uint8_t* bytes, size_t size, int64_t maxPixels, KorvaneOcrPixels* pixels) {
  *pixels = KorvaneOcrPixels{};
  try {
    l_int32 format = 0, width = 0, height = 0, bits = 0, samplesPerPixel = 0, colormap = 0;
    if (pixReadHeaderMem(bytes, size, &format, &width, &height, &bits, &samplesPerPixel, &colormap) != 0)
      return KORVANE_OCR_FAILED;
    if (format != IFF_GIF && format != IFF_BMP && format != IFF_WEBP) return KORVANE_OCR_FAILED;
    if (width < 1 || height < 1) return KORVANE_OCR_FAILED;
    if (width > maxPixels / height) return KORVANE_OCR_TOO_LARGE;
    PixPtr read(pixReadMem(bytes, size));
    if (!read || pixGetWidth(read.get()) != width || pixGetHeight(read.get()) != height) return KORVANE_OCR_FAILED;
    const bool alpha = pixGetSpp(read.get()) == 4 && pixGetDepth(read.get()) == 32;
    PixPtr rgb(pixConvertTo32(read.get()));
    if (!rgb) return KORVANE_OCR_FAILED;
    const int components = alpha ? 4 : 3;
    const auto count = static_cast<size_t>(width) * static_cast<size_t>(height);
    auto* samples = static_cast<uint8_t*>(std::malloc(count * components));
    if (!samples) return KORVANE_OCR_FAILED;
    const l_int32 wordsPerLine = pixGetWpl(rgb.get());
    const l_uint32* data = pixGetData(rgb.get());
    uint8_t* out = samples;
    for (l_int32 y = 0; y < height; ++y) {
      const l_uint32* line = data + static_cast<size_t>(y) * wordsPerLine;
      for (l_int32 x = 0; x < width; ++x) {
        // Leptonica keeps a pixel as one word: red, green, blue, alpha from the top byte.
        const l_uint32 word = line[x];
        *out++ = static_cast<uint8_t>(word >> 24);
        *out++ = static_cast<uint8_t>(word >> 16);
        *out++ = static_cast<uint8_t>(word >> 8);
        if (alpha) *out++ = static_cast<uint8_t>(word);
      }
    }
    pixels->width = width;
    pixels->height = height;
    pixels->components = components;
    pixels->samples = samples;
    return KORVANE_OCR_OK;
  } catch (...) {
    return KORVANE_OCR_FAILED;
  }
}

void releasePixels(KorvaneOcrPixels* pixels) {
  std::free(pixels->samples);
  *pixels = KorvaneOcrPixels{};
}

void dropLeptonicaMessage(const char*) {}

const KorvaneOcrTable table = {
    KORVANE_OCR_TABLE_VERSION, recognize,     releaseText, openTiff,      closeTiff,   tiffFrameCount,
    tiffFrameSize,             tiffDecode,    releasePixels, decodePicture,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* korvane_module_entry() {
  // Leptonica and libtiff print to standard error by default.
  setMsgSeverity(L_SEVERITY_NONE);
  leptSetStderrHandler(dropLeptonicaMessage);
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  return &table;
}
