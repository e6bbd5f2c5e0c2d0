#include "screenwords/ScreenReader.h"

#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "platform/InputMethodProcess.h"
#include "support/MainQueue.h"
#include "support/SerialQueue.h"

namespace vexo {
namespace {

// Short: a capture session starts while the user types.
constexpr std::chrono::milliseconds kInputMethodTimeout{500};
// WM_CLASS of Fcitx5's candidate window, menus and tray window.
constexpr const char* kInputMethodWindowClass = "fcitx";

// The platform's failures in the user's words; other errors as they are.
std::exception_ptr describe(std::exception_ptr error) {
  auto appError = [](std::string text) { return std::make_exception_ptr(AppError(std::move(text))); };
  try {
    std::rethrow_exception(error);
  } catch (const DisplayError& display) {
    switch (display.kind()) {
      case DisplayError::Kind::waylandSession:
        return appError(localizedString(
            "screenWordsWaylandSession",
            "Screen word suggestions read the screen through X11, which this Wayland session does not offer. "
            "Log in to an X11 session to use them."));
      case DisplayError::Kind::noDisplay:
        return appError(localizedString("screenWordsNoDisplay",
                                        "Screen word suggestions cannot reach an X11 display."));
      case DisplayError::Kind::connectionLost:
        return appError(localizedString("screenWordsDisplayLost",
                                        "Screen word suggestions lost the connection to the X11 display."));
      case DisplayError::Kind::captureFailed:
        return appError(localizedString("screenWordsCaptureFailed",
                                        "Screen word suggestions cannot read the screen's pixels."));
    }
  } catch (const TextRecognitionError& recognition) {
    switch (recognition.kind()) {
      case TextRecognitionError::Kind::dataMissing:
        return appError(localizedString(
            "screenWordsRecognitionDataMissing",
            "Text recognition data is missing. Install the packages tesseract-ocr-chi-sim, "
            "tesseract-ocr-chi-tra and tesseract-ocr-eng."));
      case TextRecognitionError::Kind::failed:
        return appError(localizedString("screenWordsRecognitionFailed",
                                        "Text recognition failed on the screen's image."));
    }
  } catch (...) {
  }
  return error;
}

// Lists displays for every reader. Never destroyed, so that no reader ever
// waits for a listing in progress when it goes away.
SerialQueue& listingQueue() {
  static SerialQueue* queue = new SerialQueue("Glanceword.displays");
  return *queue;
}

}  // namespace

struct ScreenReader::State : std::enable_shared_from_this<State> {
  struct Capture {
    std::uint64_t id;
    std::shared_ptr<DisplayReader> reader;
    PixelRect frame;
  };
  struct Content {
    std::vector<Display> displays;
    std::vector<pid_t> excluded;
  };

  Update update;
  Status status;
  Services services;
  std::map<std::uint32_t, Capture> captures;
  std::map<std::uint32_t, Entries> words;
  std::map<std::uint32_t, std::exception_ptr> errors;
  bool refreshing = false;
  bool needsRefresh = false;
  bool stopped = false;
  std::uint64_t nextCaptureId = 1;

  State(Update u, Status s, Services v) : update(std::move(u)), status(std::move(s)), services(std::move(v)) {}

  void refresh(bool resetErrors) {
    if (stopped) return;
    if (resetErrors) errors.clear();
    needsRefresh = true;
    if (refreshing) return;
    refreshing = true;
    MainQueue::shared().post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->loop();
    });
  }

  void loop() {
    if (!needsRefresh || stopped) {
      refreshing = false;
      return;
    }
    needsRefresh = false;
    listingQueue().post([weak = weak_from_this(), source = services.displays,
                         excluded = services.excludedProcesses] {
      auto content = std::make_shared<Content>();
      std::exception_ptr error;
      try {
        content->displays = source->displays();
        if (excluded) content->excluded = excluded();
      } catch (...) {
        error = std::current_exception();
      }
      MainQueue::shared().post([weak, content, error] {
        if (auto self = weak.lock()) self->listed(content, error);
      });
    });
  }

  void listed(const std::shared_ptr<const Content>& content, std::exception_ptr error) {
    if (error) {
      if (!stopped && !needsRefresh) status(captures.size(), describe(error));
      loop();
      return;
    }
    if (stopped || needsRefresh) {
      loop();
      return;
    }
    reconcile(content, 0);
  }

  void reconcile(const std::shared_ptr<const Content>& content, std::size_t next) {
    const std::vector<Display>& displays = content->displays;
    if (next == 0) {
      std::map<std::uint32_t, bool> wanted;
      for (const Display& display : displays) {
        if (!display.mirrors) wanted[display.id] = true;
      }
      std::erase_if(errors, [&](const auto& entry) { return !wanted.contains(entry.first); });
      std::vector<std::uint32_t> gone;
      for (const auto& [display, capture] : captures) {
        if (!wanted.contains(display)) gone.push_back(display);
      }
      for (std::uint32_t display : gone) removeCapture(display);
    }
    for (std::size_t i = next; i < displays.size(); ++i) {
      const Display& display = displays[i];
      if (display.mirrors) continue;
      if (stopped || needsRefresh) break;
      if (auto it = captures.find(display.id); it != captures.end() && it->second.frame != display.frame) {
        // A capture reads a fixed area of the screen: a display that moved
        // needs a new one as much as one that changed size.
        removeCapture(display.id);
      }
      // Removing published entries, and the owner may have stopped this
      // reader from that callback.
      if (stopped || needsRefresh) break;
      if (captures.contains(display.id) || errors.contains(display.id)) continue;

      const std::uint64_t id = nextCaptureId++;
      auto weak = weak_from_this();
      auto reader = DisplayReader::make(
          [weak, display = display.id, id](Entries entries) {
            if (auto self = weak.lock()) self->captureUpdated(std::move(entries), display, id);
          },
          [weak, display = display.id, id](std::exception_ptr error) {
            if (auto self = weak.lock()) self->captureFailed(error, display, id);
          },
          services.recognizers, services.frameInterval);
      captures[display.id] = Capture{id, reader, display.frame};
      reader->start(services.displays, CaptureFilter{display, content->excluded, services.excludedClasses},
                    [weak, display = display.id, id, content, i](std::exception_ptr error) {
                      auto self = weak.lock();
                      if (!self) return;
                      if (error) {
                        // An error of a capture replaced meanwhile is dropped.
                        auto it = self->captures.find(display);
                        if (it != self->captures.end() && it->second.id == id) {
                          self->errors[display] = describe(error);
                          self->removeCapture(display);
                        }
                      }
                      self->reconcile(content, i + 1);
                    });
      return;  // goes on when the start ends
    }
    if (!stopped && !needsRefresh) {
      status(captures.size(), errors.empty() ? nullptr : errors.begin()->second);
    }
    loop();
  }

  void removeCapture(std::uint32_t display) {
    auto it = captures.find(display);
    if (it == captures.end()) return;
    std::shared_ptr<DisplayReader> reader = std::move(it->second.reader);
    captures.erase(it);
    // Does not wait: the reader's own thread closes it.
    reader->stop();
    if (words.erase(display) > 0 && !stopped) publish();
  }

  void publish() {
    Entries all;
    for (const auto& [display, entries] : words) all.insert(all.end(), entries.begin(), entries.end());
    update(all);
  }

  void captureUpdated(Entries entries, std::uint32_t display, std::uint64_t id) {
    auto it = captures.find(display);
    if (it == captures.end() || it->second.id != id) return;
    words[display] = std::move(entries);
    publish();
  }

  void captureFailed(std::exception_ptr error, std::uint32_t display, std::uint64_t id) {
    auto it = captures.find(display);
    if (it == captures.end() || it->second.id != id) return;
    errors[display] = describe(error);
    removeCapture(display);
    refresh(false);
  }

  void stop() {
    stopped = true;
    // At once, not in a task of the main queue: when the program quits, the
    // queue goes with its tasks, and the captures must end on their own.
    for (auto& [display, capture] : captures) capture.reader->stop();
    captures.clear();
    words.clear();
  }
};

ScreenReader::Services ScreenReader::Services::standard() {
  Services services;
  services.displays = DisplaySource::shared();
  services.recognizers = RecognizerPool::shared();
  services.excludedProcesses = [] {
    std::vector<pid_t> processes{::getpid()};
    if (std::optional<pid_t> inputMethod = inputMethodProcess(kInputMethodTimeout)) {
      processes.push_back(*inputMethod);
    }
    return processes;
  };
  services.excludedClasses = {kInputMethodWindowClass};
  return services;
}

ScreenReader::ScreenReader(Update update, Status status)
    : ScreenReader(std::move(update), std::move(status), Services::standard()) {}

ScreenReader::ScreenReader(Update update, Status status, Services services)
    : state_(std::make_shared<State>(std::move(update), std::move(status), std::move(services))) {
  assertMainThread("ScreenReader");
}

ScreenReader::~ScreenReader() { state_->stop(); }

void ScreenReader::refresh(bool resetErrors) {
  assertMainThread("ScreenReader::refresh");
  state_->refresh(resetErrors);
}

void ScreenReader::stop() {
  assertMainThread("ScreenReader::stop");
  state_->stop();
}

std::exception_ptr ScreenReader::forUser(std::exception_ptr error) { return describe(std::move(error)); }

void ScreenReader::warmUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    RecognizerPool::shared()->preload([](TextRecognizer& recognizer) {
      // A blank frame: loading the language data is the slow part.
      recognizer.recognize(GreyImage(256, 96), TextLayout::screen, {});
    });
  });
}

}  // namespace vexo
