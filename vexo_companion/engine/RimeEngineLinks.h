// The links from the engine's private user folder into the shared Rime data
// folder, and the list that tells the bridge's own links from the user's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexo::rime_links {

// The list of link names the bridge created, inside the user folder.
inline constexpr char kListFileName[] = "profile-links.plist";

// Brings the links in `user` up to date with the entries of `shared`: every
// folder of `shared` (links followed) and "rime.lua" gets a symbolic link of
// the same name in `user`, except names beginning with "." and "build" and
// "Licenses". A link the list recorded earlier is removed when its entry is
// gone from `shared` or it points elsewhere; links, files and folders the
// list does not name are the user's and are never changed (a name taken by
// one of them is left out). The names linked now are written to the list
// atomically and returned in byte order.
// Throws std::system_error when `shared` cannot be listed, a recorded link
// cannot be removed, a link cannot be created (for example over a dangling
// link of the user's) or the list cannot be written. Not thread-safe for one
// user folder; the engine lock serialises callers.
std::vector<std::string> linkSharedData(const std::filesystem::path& shared,
                                        const std::filesystem::path& user);

// The names recorded in the list file at `file`; nullopt when it is missing,
// too large or not a property-list array. Entries that are not texts are
// skipped. Never throws.
std::optional<std::vector<std::string>> readLinkList(const std::filesystem::path& file);

}  // namespace vexo::rime_links
