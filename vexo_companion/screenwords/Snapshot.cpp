#include "screenwords/Snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "screenwords/ScreenWordsFolder.h"
#include "support/File.h"
#include "support/MainQueue.h"
#include "support/Uuid.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Time = Snapshot::Time;

// Whole Unix seconds, fractions cut off.
long long unixSeconds(Time time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

void appendRow(std::string& rows, const WordIndexEntry& entry, long long third) {
  rows += entry.code;
  rows += '\t';
  rows += entry.word;
  rows += '\t';
  rows += std::to_string(third);
  rows += '\n';
}

// Rows in a fixed order: the same state always gives the same bytes.
bool byCodeThenWord(const std::pair<const WordIndexEntry*, long long>& a,
                    const std::pair<const WordIndexEntry*, long long>& b) {
  const WordIndexEntry& x = *a.first;
  const WordIndexEntry& y = *b.first;
  return x.code != y.code ? x.code < y.code : x.word < y.word;
}

}  // namespace

Snapshot::Snapshot(const fs::path& directory, MainQueue& queue, Clock clock)
    : url_(directory / kFileName), queue_(queue), clock_(std::move(clock)) {
  assertMainThread("Snapshot");
  folder_ = openScreenWordsFolder(directory);
  version_ = makeUuid();
  // Words of an earlier run are stale, and nobody should find them later.
  clear();
}

Snapshot::~Snapshot() { cancelTimer(); }

void Snapshot::update(const std::vector<WordIndexEntry>& entries, Time now) {
  assertMainThread("Snapshot::update");
  EntrySet onScreen(entries.begin(), entries.end());
  if (onScreen != visible_) {
    for (const WordIndexEntry& entry : visible_) {
      if (!onScreen.count(entry)) departed_[entry] = now;
    }
    for (const WordIndexEntry& entry : onScreen) departed_.erase(entry);
    visible_ = std::move(onScreen);
    dirty_ = true;
  }
  write(now);
}

void Snapshot::write(Time now) {
  assertMainThread("Snapshot::write");
  cancelTimer();
  if (now >= nextExpiry_) {
    // A word stays while it has been gone for less than the lifetime.
    std::erase_if(departed_, [&](const auto& item) { return now - item.second >= kDepartedLifetime; });
    dirty_ = true;
  }
  if (dirty_) {
    rebuildRows();
    version_ = makeUuid();
    dirty_ = false;
    lastWrite_ = Time::min();  // new rows go out at once
  }
  // Time::min() cannot take part in a subtraction; a clock that went back
  // since the last write counts as no time passed.
  if (lastWrite_ != Time::min() && now - lastWrite_ < kRewriteInterval) return;

  const long long expiry = unixSeconds(now) + kFileLifetime.count();
  std::string text = std::to_string(expiry) + '\t' + version_ + '\n';
  text += rows_;
  file::writeFileAtomicallyAt(folder_.get(), kFileName, text, 0600);
  lastWrite_ = now;
}

void Snapshot::end(Time now, bool keepFile) {
  assertMainThread("Snapshot::end");
  for (const WordIndexEntry& entry : visible_) departed_[entry] = now;
  visible_.clear();
  nextExpiry_ = Time::min();  // the next write drops stale departures first
  dirty_ = true;

  if (!keepFile || lastWrite_ == Time::min()) {
    removeFile();
    return;
  }
  if (expiryTimer_ != 0) return;
  // The moment the header of the file on disk says it expires.
  const Time expiry = Time(std::chrono::seconds(unixSeconds(lastWrite_))) + kFileLifetime;
  // Rounded up: the file must not go before its header says.
  const auto delay = std::max(std::chrono::ceil<std::chrono::milliseconds>(expiry - clock_()),
                              std::chrono::milliseconds(0));
  expiryTimer_ = queue_.postAfter(delay, [this] {
    // The destructor cancels the timer, so this object is still here.
    expiryTimer_ = 0;
    removeFile();
  });
}

void Snapshot::clear() {
  assertMainThread("Snapshot::clear");
  removeFile();
  visible_.clear();
  departed_.clear();
  nextExpiry_ = Time::max();
  rows_.clear();
  dirty_ = true;
}

void Snapshot::removeFile() {
  cancelTimer();
  // A missing file is the usual case; any other failure leaves nothing we
  // could do better, and the header's expiry still marks it stale.
  ::unlinkat(folder_.get(), std::string(kFileName).c_str(), 0);
  lastWrite_ = Time::min();
}

void Snapshot::rebuildRows() {
  std::vector<std::pair<const WordIndexEntry*, long long>> onScreen, gone;
  onScreen.reserve(visible_.size());
  for (const WordIndexEntry& entry : visible_) onScreen.emplace_back(&entry, 0);
  gone.reserve(departed_.size());
  nextExpiry_ = Time::max();
  for (const auto& [entry, left] : departed_) {
    gone.emplace_back(&entry, unixSeconds(left));
    nextExpiry_ = std::min(nextExpiry_, left + kDepartedLifetime);
  }

  rows_.clear();
  for (auto* group : {&onScreen, &gone}) {
    std::sort(group->begin(), group->end(), byCodeThenWord);
    for (const auto& [entry, third] : *group) appendRow(rows_, *entry, third);
  }
}

void Snapshot::cancelTimer() {
  if (expiryTimer_ != 0) queue_.cancel(std::exchange(expiryTimer_, 0));
}

}  // namespace vexo
