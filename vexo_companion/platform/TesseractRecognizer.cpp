// TextRecognizer over Tesseract.
#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/ScreenTextImage.h"
#include "platform/TextRecognizer.h"
#include "support/Text.h"

namespace vexo {
namespace {

constexpr const char* kLanguages = "chi_sim+chi_tra+eng";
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

class TesseractRecognizer final : public TextRecognizer {
 public:
  TesseractRecognizer() {
    // Tesseract's notes go to its debug file, standard error by default. The
    // setting is process-wide: set once, not by recognizers made on several
    // threads at the same time.
    static std::once_flag quiet;
    std::call_once(quiet, [this] { api_.SetVariable("debug_file", "/dev/null"); });
    if (api_.Init(nullptr, kLanguages, tesseract::OEM_LSTM_ONLY) != 0) {
      throw TextRecognitionError(TextRecognitionError::Kind::dataMissing,
                                 std::string("cannot load Tesseract's ") + kLanguages + " data");
    }
    api_.SetPageSegMode(tesseract::PSM_AUTO);
  }
  ~TesseractRecognizer() override { api_.End(); }

  std::optional<std::vector<RecognizedLine>> recognize(const GreyImage& image, std::stop_token stop) override {
    std::vector<RecognizedLine> lines;
    if (image.width <= 0 || image.height <= 0) return lines;
    holdParallelLoopsToThisThread();
    const GreyImage prepared = darkTextOnLight(image);
    api_.SetImage(prepared.pixels.data(), prepared.width, prepared.height, 1, prepared.width);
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
    if (it) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!text) continue;
        std::string line = withoutSpacesBetweenHan(text::trimmedWhitespace(text.get()));
        if (line.empty()) continue;
        lines.push_back({std::move(line), it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f});
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api_.Clear();
    return lines;
  }

 private:
  tesseract::TessBaseAPI api_;
};

}  // namespace

std::unique_ptr<TextRecognizer> makeTesseractRecognizer() { return std::make_unique<TesseractRecognizer>(); }

}  // namespace vexo
