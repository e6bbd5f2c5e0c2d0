#include "engine/RimeEngineLinks.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>

#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo::rime_links {
namespace {

constexpr std::size_t kListLimit = 1 << 20;

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

bool isLinkTo(const fs::path& link, const fs::path& target) {
  struct stat info {};
  if (::lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  std::string buffer(static_cast<std::size_t>(PATH_MAX) + 1, '\0');
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return false;
  buffer.resize(static_cast<std::size_t>(length));
  return buffer == target.native();
}

bool isSymlink(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::set<std::string> wantedNames(const fs::path& shared) {
  std::set<std::string> wanted;
  for (const auto& entry : fs::directory_iterator(shared)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || name == "build" || name == "Licenses") continue;
    std::error_code ignored;
    if (name == "rime.lua" || fs::is_directory(entry.path(), ignored)) wanted.insert(name);
  }
  return wanted;
}

void writeLinkList(const fs::path& file, const std::vector<std::string>& names) {
  PlistPtr array(plist_new_array());
  for (const auto& name : names) plist_array_append_item(array.get(), plist_new_string(name.c_str()));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(array.get(), &xml, &length);
  if (!xml) throw std::system_error(ENOMEM, std::generic_category(), "encoding the link list");
  std::unique_ptr<char, void (*)(char*)> owned(xml, plist_to_xml_free);
  file::writeFileAtomically(file, std::string_view(xml, length));
}

}  // namespace

std::optional<std::vector<std::string>> readLinkList(const fs::path& file) {
  std::optional<std::string> bytes;
  try {
    bytes = file::readFile(file, kListLimit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!bytes || bytes->empty()) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> names;
  const uint32_t count = plist_array_get_size(root.get());
  for (uint32_t i = 0; i < count; ++i) {
    plist_t item = plist_array_get_item(root.get(), i);
    if (!item || plist_get_node_type(item) != PLIST_STRING) continue;
    char* value = nullptr;
    plist_get_string_val(item, &value);
    if (!value) continue;
    names.emplace_back(value);
    std::free(value);  // libplist 2.2 hands out malloc'ed copies
  }
  return names;
}

std::vector<std::string> linkSharedData(const fs::path& shared, const fs::path& user) {
  const fs::path listFile = user / kListFileName;
  // Without a readable list nothing is known to be ours: every existing
  // link is then the user's and stays.
  const std::vector<std::string> previousList = readLinkList(listFile).value_or(std::vector<std::string>{});
  const std::set<std::string> previous(previousList.begin(), previousList.end());
  const std::set<std::string> wanted = wantedNames(shared);

  std::set<std::string> names = wanted;
  names.insert(previous.begin(), previous.end());
  std::vector<std::string> recorded;
  for (const auto& name : names) {
    if (!isPlainName(name)) continue;
    const fs::path userPath = user / name;
    const fs::path sharedPath = shared / name;
    const bool isWanted = wanted.count(name) > 0;
    if (previous.count(name) && isSymlink(userPath) &&
        (!isWanted || !isLinkTo(userPath, sharedPath))) {
      if (::unlink(userPath.c_str()) != 0) throwErrno("removing link " + userPath.string());
    }
    if (!isWanted) continue;
    struct stat info {};
    if (::stat(userPath.c_str(), &info) == 0) {
      // A real file or folder of the user's keeps the name and stays unrecorded.
      if (isLinkTo(userPath, sharedPath)) recorded.push_back(name);
      continue;
    }
    if (::symlink(sharedPath.c_str(), userPath.c_str()) != 0) {
      throwErrno("linking " + userPath.string());
    }
    recorded.push_back(name);
  }
  writeLinkList(listFile, recorded);
  return recorded;
}

}  // namespace vexo::rime_links
