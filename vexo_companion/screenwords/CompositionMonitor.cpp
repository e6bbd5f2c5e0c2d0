#include "screenwords/CompositionMonitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "screenwords/ScreenWordsFolder.h"
#include "support/File.h"
#include "support/MainQueue.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

constexpr const char* kEnabled = "enabled";
constexpr const char* kComposing = "composing";

}  // namespace

CompositionMonitor::CompositionMonitor(const fs::path& parent, EventLoop& loop,
                                       std::function<void()> handler)
    : directory_(parent / "activity"),
      marker_(directory_ / kComposing),
      enabled_(directory_ / kEnabled) {
  assertMainThread("CompositionMonitor");
  // The parent holds the words file too; "activity" must not be a way
  // round its check either.
  openScreenWordsFolder(parent);
  folder_ = openScreenWordsFolder(directory_);
  file::writeFileAtomicallyAt(folder_.get(), kEnabled, "", 0600);
  try {
    // The watch owns the handler: it calls a copy of it and touches
    // nothing after, so the handler may destroy this monitor.
    watch_.emplace(directory_, loop, std::move(handler));
  } catch (...) {
    ::unlinkat(folder_.get(), kEnabled, 0);
    throw;
  }
  // A marker from an earlier run says nothing about now. Its removal is
  // itself an event: the first handler call may follow at once.
  clearMarker();
}

CompositionMonitor::~CompositionMonitor() { stop(); }

void CompositionMonitor::clearMarker() {
  if (folder_) ::unlinkat(folder_.get(), kComposing, 0);
}

void CompositionMonitor::stop() {
  if (!folder_) return;
  watch_.reset();
  ::unlinkat(folder_.get(), kEnabled, 0);
  ::unlinkat(folder_.get(), kComposing, 0);
  folder_.reset();
  // Fails when the translator left something there; the folder then stays.
  ::rmdir(directory_.c_str());
}

}  // namespace vexo
