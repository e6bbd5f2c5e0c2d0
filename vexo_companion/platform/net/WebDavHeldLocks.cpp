#include "platform/net/WebDavHeldLocks.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "support/File.h"

namespace vexo {
namespace {

// A device holds a handful of locks at most; anything larger is no file of
// ours.
constexpr std::size_t kFileLimit = 256 * 1024;

// The file's read-modify-write and the locks held by this process's lock
// objects, by token.
struct ProcessLocks {
  std::mutex mutex;
  std::multiset<std::string> held;
};

ProcessLocks& processLocks() {
  static ProcessLocks* const locks = new ProcessLocks();
  return *locks;
}

bool isField(std::string_view text) {
  return !text.empty() && text.find_first_of("\t\r\n") == std::string_view::npos;
}

}  // namespace

WebDavHeldLocks::WebDavHeldLocks(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::vector<WebDavHeldLocks::Entry> WebDavHeldLocks::read() const {
  std::vector<Entry> entries;
  std::optional<std::string> text;
  try {
    text = file::readFile(file(), kFileLimit);
  } catch (const std::exception&) {
    return entries;
  }
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    Entry entry{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
    if (isField(entry.url) && isField(entry.token)) entries.push_back(std::move(entry));
  }
  return entries;
}

void WebDavHeldLocks::write(const std::vector<Entry>& entries) const {
  std::string text;
  for (const Entry& entry : entries) text += entry.url + "\t" + entry.token + "\n";
  try {
    file::createPrivateFolders(folder_);
    if (entries.empty()) {
      std::error_code ignored;
      std::filesystem::remove(file(), ignored);
      return;
    }
    file::writeFileAtomically(file(), text, 0600);
  } catch (const std::exception&) {
    // Only the recovery after a crash is lost.
  }
}

void WebDavHeldLocks::add(const Entry& entry) const {
  if (!isField(entry.url) || !isField(entry.token)) return;
  ProcessLocks& locks = processLocks();
  std::lock_guard lock(locks.mutex);
  locks.held.insert(entry.token);
  std::vector<Entry> entries = read();
  if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  write(entries);
}

void WebDavHeldLocks::remove(const Entry& entry) const {
  ProcessLocks& locks = processLocks();
  std::lock_guard lock(locks.mutex);
  if (auto held = locks.held.find(entry.token); held != locks.held.end()) locks.held.erase(held);
  std::vector<Entry> entries = read();
  if (std::erase(entries, entry) != 0) write(entries);
}

void WebDavHeldLocks::keep(const Entry& entry) const {
  ProcessLocks& locks = processLocks();
  std::lock_guard lock(locks.mutex);
  if (auto held = locks.held.find(entry.token); held != locks.held.end()) locks.held.erase(held);
}

std::vector<WebDavHeldLocks::Entry> WebDavHeldLocks::leftovers(const std::string& prefix) const {
  ProcessLocks& locks = processLocks();
  std::lock_guard lock(locks.mutex);
  std::vector<Entry> found;
  for (Entry& entry : read()) {
    if (entry.url.starts_with(prefix) && locks.held.count(entry.token) == 0) found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace vexo
