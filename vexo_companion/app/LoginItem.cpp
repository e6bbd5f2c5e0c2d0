#include "app/LoginItem.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/Locations.h"
#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

// An entry is a few hundred bytes; anything far larger is not ours to parse.
constexpr std::size_t kEntryLimit = 64 * 1024;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The value of `key` in the [Desktop Entry] group.
std::optional<std::string> entryValue(std::string_view text, std::string_view key) {
  bool inMainGroup = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup || line.starts_with('#')) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key) continue;
    return std::string(trimmed(line.substr(equals + 1)));
  }
  return std::nullopt;
}

}  // namespace

XdgAutostartItem::XdgAutostartItem(fs::path autostartFolder, fs::path executable)
    : folder_(std::move(autostartFolder)), executable_(std::move(executable)) {}

XdgAutostartItem XdgAutostartItem::forThisProgram() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe = "vexo-companion";  // found through PATH then
  return XdgAutostartItem(locations::configHome() / "autostart", exe);
}

std::string XdgAutostartItem::execValue(const fs::path& executable) {
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '\n' || c == '\r') throw std::system_error(EINVAL, std::generic_category(), "autostart entry");
    // Inside quotes these take a backslash; the entry's own string rules
    // then double every backslash.
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

bool XdgAutostartItem::isEnabled() const {
  std::optional<std::string> text;
  try {
    text = file::readFile(entryPath(), kEntryLimit);
  } catch (const std::system_error&) {
    return false;  // unreadable: the desktop cannot start it either
  }
  if (!text) return false;
  return entryValue(*text, "Hidden") != "true" && entryValue(*text, "X-GNOME-Autostart-enabled") != "false";
}

void XdgAutostartItem::enable() {
  const std::string entry = "[Desktop Entry]\nType=Application\nName=vexo-companion\nExec=" + execValue(executable_) +
                            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw std::system_error(ec, folder_.string());
  file::writeFileAtomically(entryPath(), entry, 0644);
}

void XdgAutostartItem::disable() {
  std::error_code ec;
  fs::remove(entryPath(), ec);
  if (ec) throw std::system_error(ec, entryPath().string());
}

}  // namespace vexo
