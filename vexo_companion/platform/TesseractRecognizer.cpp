// TextRecognizer over Tesseract.
#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ScreenTextImage.h"
#include "platform/TextRecognizer.h"
#include "support/Text.h"

namespace vexo {
namespace {

const char* languagesOf(HanScript script) {
  return script == HanScript::traditional ? "chi_tra+eng" : "chi_sim+eng";
}
// Screens are about 96 dots per inch; Tesseract scales its layout
// thresholds by it and otherwise guesses (and says so on standard error).
constexpr int kScreenResolution = 96;

// Tesseract's LSTM runs OpenMP loops of four threads that spin while they
// wait, doubling the processor time of a recognition for little gain.
// OMP_THREAD_LIMIT would stop that, but libgomp reads it once, when the
// process loads it (before main), so setting it later changes nothing. An
// active-level limit of 0 on the calling thread runs every parallel region
// of that thread on the thread itself. Looked up at run time: the call
// exists only when Tesseract was built with OpenMP.
void holdParallelLoopsToThisThread() {
  using SetMaxActiveLevels = void (*)(int);
  static const auto set =
      reinterpret_cast<SetMaxActiveLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  thread_local bool done = false;
  if (set != nullptr && !done) set(0);
  done = true;
}

bool cancelRequested(void* token, int /*words*/) { return static_cast<std::stop_token*>(token)->stop_requested(); }

PixelRect boxOf(const tesseract::ResultIterator& it, tesseract::PageIteratorLevel level) {
  int left = 0, top = 0, right = 0, bottom = 0;
  if (!it.BoundingBox(level, &left, &top, &right, &bottom)) return {};
  return {left, top, right - left, bottom - top};
}

// `words` with the blanks before each, found in the line's text as
// Tesseract wrote it (the words and their blanks, then a line break). A
// line whose text does not read so is one word.
std::vector<RecognizedWord> splitIntoWords(std::string_view raw, std::vector<RecognizedWord> words,
                                           const RecognizedLine& line) {
  std::size_t at = 0;
  for (RecognizedWord& word : words) {
    const std::size_t start = at;
    while (at < raw.size() && raw[at] == ' ') ++at;
    word.spacesBefore = static_cast<int>(at - start);
    if (raw.compare(at, word.text.size(), word.text) != 0) {
      at = std::string_view::npos;
      break;
    }
    at += word.text.size();
  }
  if (words.empty() || at == std::string_view::npos || !text::trimmedWhitespace(raw.substr(at)).empty()) {
    return {RecognizedWord{std::string(text::trimmedWhitespace(raw)), line.box, 0, line.confidence}};
  }
  return words;
}

class TesseractRecognizer final : public TextRecognizer {
 public:
  explicit TesseractRecognizer(HanScript script) : model_(languagesOf(script)) {
    // Tesseract's notes go to its debug file, standard error by default. The
    // setting is process-wide: set once, not by recognizers made on several
    // threads at the same time.
    static std::once_flag quiet;
    std::call_once(quiet, [this] { api_.SetVariable("debug_file", "/dev/null"); });
    if (api_.Init(nullptr, model_.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      throw TextRecognitionError(TextRecognitionError::Kind::dataMissing,
                                 "cannot load Tesseract's " + model_ + " data");
    }
    api_.SetPageSegMode(tesseract::PSM_AUTO);
  }
  ~TesseractRecognizer() override { api_.End(); }

  std::optional<std::vector<RecognizedLine>> recognize(const GreyImage& image, TextLayout layout,
                                                       std::stop_token stop) override {
    std::vector<RecognizedLine> lines;
    if (image.width <= 0 || image.height <= 0) return lines;
    holdParallelLoopsToThisThread();
    GreyImage prepared;
    const GreyImage* input = &image;
    if (layout == TextLayout::screen) {
      prepared = darkTextOnLight(image);
      input = &prepared;
    }
    api_.SetPageSegMode(layout == TextLayout::screen ? tesseract::PSM_AUTO : tesseract::PSM_SINGLE_BLOCK);
    api_.SetImage(input->pixels.data(), input->width, input->height, 1, input->width);
    api_.SetSourceResolution(kScreenResolution);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = cancelRequested;
    monitor.cancel_this = &stop;
    const int status = api_.Recognize(&monitor);
    if (stop.stop_requested()) {
      api_.Clear();
      return std::nullopt;
    }
    if (status != 0) {
      api_.Clear();
      throw TextRecognitionError(TextRecognitionError::Kind::failed, "Tesseract could not recognise the image");
    }
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (it && !it->Empty(tesseract::RIL_WORD)) {
      // Word by word; a word that begins a line brings the line's own text,
      // confidence and box.
      RecognizedLine* line = nullptr;
      std::string raw;
      std::vector<RecognizedWord> words;
      auto finishLine = [&] {
        if (line != nullptr) line->words = splitIntoWords(raw, std::move(words), *line);
        words.clear();
      };
      do {
        if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
          finishLine();
          line = nullptr;
          std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
          raw = text ? text.get() : "";
          std::string normalised = withoutSpacesBetweenHan(text::trimmedWhitespace(raw));
          if (!normalised.empty()) {
            line = &lines.emplace_back(
                RecognizedLine{std::move(normalised), it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f,
                               boxOf(*it, tesseract::RIL_TEXTLINE), {}});
          }
        }
        if (line == nullptr) continue;
        std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
        if (word && *word.get() != '\0') {
          words.push_back({word.get(), boxOf(*it, tesseract::RIL_WORD), 0, it->Confidence(tesseract::RIL_WORD) / 100.0f});
        }
      } while (it->Next(tesseract::RIL_WORD));
      finishLine();
    }
    api_.Clear();
    std::vector<RecognizedLine> parts;
    for (RecognizedLine& line : lines) {
      for (RecognizedLine& part : confidentParts(std::move(line))) parts.push_back(std::move(part));
    }
    return parts;
  }

  std::string model() const override { return model_; }

 private:
  const std::string model_;
  tesseract::TessBaseAPI api_;
};

}  // namespace

std::unique_ptr<TextRecognizer> makeTesseractRecognizer(HanScript script) {
  return std::make_unique<TesseractRecognizer>(script);
}

}  // namespace vexo
