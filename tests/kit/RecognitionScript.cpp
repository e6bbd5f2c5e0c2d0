#include "kit/RecognitionScript.h"

#include <algorithm>
#include <stop_token>
#include <utility>

namespace vexo::test {

class RecognitionScript::Recognizer final : public TextRecognizer {
 public:
  explicit Recognizer(RecognitionScript& script) : script_(script) {}
  ~Recognizer() override {
    std::lock_guard lock(script_.mutex_);
    --script_.alive_;
  }

  std::optional<std::vector<RecognizedLine>> recognize(const GreyImage& image, TextLayout layout,
                                                       std::stop_token stop) override {
    std::unique_lock lock(script_.mutex_);
    ++script_.recognitions_;
    if (std::exception_ptr error = std::exchange(script_.failure_, nullptr)) std::rethrow_exception(error);
    if (script_.holding_) {
      std::stop_callback wake(stop, [this] { script_.changed_.notify_all(); });
      script_.changed_.wait(lock, [&] { return stop.stop_requested(); });
      return std::nullopt;
    }
    // Lines come with white around them.
    auto first = image.pixels.begin();
    if (layout == TextLayout::lines) {
      first = std::find_if(first, image.pixels.end(), [](std::uint8_t p) { return p != 255; });
    }
    if (first == image.pixels.end()) return std::vector<RecognizedLine>{};
    auto scene = script_.scenes_.find(*first);
    if (scene == script_.scenes_.end()) return std::vector<RecognizedLine>{};
    return scene->second;
  }

 private:
  RecognitionScript& script_;
};

void RecognitionScript::setScene(std::uint8_t scene, std::vector<RecognizedLine> lines) {
  std::lock_guard lock(mutex_);
  scenes_[scene] = std::move(lines);
}

void RecognitionScript::failNext(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void RecognitionScript::holdUntilStopped() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

int RecognitionScript::recognitions() {
  std::lock_guard lock(mutex_);
  return recognitions_;
}

int RecognitionScript::made() {
  std::lock_guard lock(mutex_);
  return made_;
}

int RecognitionScript::alive() {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::unique_ptr<TextRecognizer> RecognitionScript::make() {
  std::lock_guard lock(mutex_);
  ++made_;
  ++alive_;
  return std::make_unique<Recognizer>(*this);
}

}  // namespace vexo::test
