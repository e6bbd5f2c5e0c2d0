#include "library/merge/LibraryMerge.h"

#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "library/learned/LearnedDictionary.h"
#include "library/LibraryPolicy.h"
#include "library/merge/LineMerge.h"
#include "library/SelectionFiles.h"

namespace vexo::library {
namespace {

constexpr std::string_view kStockPrefix = "stock:";

using Entry = FilesMap::value_type;

const Entry* findEntry(const FilesMap& files, const std::string& path) {
  const auto found = files.find(path);
  return found == files.end() ? nullptr : &*found;
}

// What happens to one path of the merged library, which starts as the
// shared library.
struct Outcome {
  enum Kind { keepShared, takeLocal, write };
  Kind kind;
  std::string data;  // for write: the new bytes, bundled false
};

Outcome keepShared() { return {Outcome::keepShared, {}}; }
Outcome takeLocal() { return {Outcome::takeLocal, {}}; }
Outcome write(std::string data) { return {Outcome::write, std::move(data)}; }

// One path with everything the decision compares. Fingerprints and
// selection sets are filled only once the cheap byte comparison has not
// settled the path.
struct Versions {
  Versions(const std::string& path, const LibraryFile* local, const LibraryFile* shared,
           const std::string* base)
      : path(path), local(local), shared(shared), base(base) {}

  const std::string& path;
  const LibraryFile* local;
  const LibraryFile* shared;
  const std::string* base;
  bool selection = false;
  std::optional<std::string> localFingerprint;
  std::optional<std::string> sharedFingerprint;
  std::optional<SelectionSet> localSet;  // only on a selection path
  std::optional<SelectionSet> sharedSet;
};

bool baseIs(const Versions& v, const std::optional<std::string>& fingerprint) {
  return fingerprint && *fingerprint == *v.base;
}

bool baseIsSet(const Versions& v, const std::optional<SelectionSet>& set) {
  return set && selectionFingerprint(*set) == *v.base;
}

// Both snapshots read without a name check, local first, written back
// under the installation folder the path names ("Learned/<id>/...").
std::string mergeLearned(std::string_view path, const LibraryFile& local,
                         const LibraryFile& shared) {
  const std::array<LearnedDictionary, 2> dictionaries = {
      LearnedDictionary::fromSnapshot(local.data, std::nullopt),
      LearnedDictionary::fromSnapshot(shared.data, std::nullopt)};
  std::string_view userID = path.substr(kLearnedPrefix.size());
  userID = userID.substr(0, userID.find('/'));
  return LearnedDictionary::merged(dictionaries).snapshotData(userID);
}

class PathMerger {
 public:
  PathMerger(std::span<const LibraryResolution> resolutions, const BaseLookup& baseLookup,
             std::optional<LibraryConflict>& firstMerged)
      : resolutions_(resolutions), baseLookup_(baseLookup), firstMerged_(firstMerged) {}

  Outcome decide(Versions& v) const {
    const LibraryFile* local = v.local;
    const LibraryFile* shared = v.shared;
    if (!local && !shared) return keepShared();
    if (local && shared && *local == *shared) return keepShared();

    if (local) v.localFingerprint = fingerprint(local->data, local->bundled);
    if (shared) v.sharedFingerprint = fingerprint(shared->data, shared->bundled);
    v.selection = isSelectionFile(v.path);
    if (v.selection) {
      v.localSet = parseSelectionSet(local);
      v.sharedSet = parseSelectionSet(shared);
      if (v.localSet && v.sharedSet && *v.localSet == *v.sharedSet) return keepShared();
    }

    if (!v.base) {  // new since the last sync
      if (!local) return keepShared();
      if (!shared) return takeLocal();
      if (local->bundled) return keepShared();  // a user version beats a stock one,
      if (shared->bundled) return takeLocal();  // and stock against stock takes the shared
      return bothChanged(v);
    }
    if (local && baseIs(v, v.localFingerprint)) return keepShared();
    if (v.selection && baseIsSet(v, v.localSet)) return keepShared();
    if (shared && baseIs(v, v.sharedFingerprint)) return takeLocal();
    if (v.selection && baseIsSet(v, v.sharedSet)) return takeLocal();
    if (local && shared) {
      if (!local->bundled && shared->bundled) return takeLocal();
      if (local->bundled) return keepShared();
    }
    return bothChanged(v);
  }

 private:
  Outcome bothChanged(const Versions& v) const {
    if (isLearnedPath(v.path)) {
      // Learned words are only ever combined: a deletion never beats a
      // changed snapshot.
      if (!v.local) return keepShared();
      if (!v.shared) return takeLocal();
      return write(mergeLearned(v.path, *v.local, *v.shared));
    }
    if (v.localSet && v.sharedSet) return unite(v);

    LibraryConflict conflict(v.path, v.localFingerprint, v.sharedFingerprint);
    for (const LibraryResolution& resolution : resolutions_) {
      if (resolution.conflict == conflict) {
        return resolution.useLocal ? takeLocal() : keepShared();
      }
    }
    if (v.local && v.shared && v.base) {
      const std::optional<LibraryFile> base = lookUpBase(v.path);
      if (base && fingerprint(base->data, base->bundled) == *v.base) {
        if (std::optional<LibraryFile> merged = mergeText(*base, *v.local, *v.shared, v.path)) {
          if (!firstMerged_) firstMerged_ = conflict;
          return write(std::move(merged->data));
        }
      }
    }
    throw conflict;
  }

  // The union of the two line sets; with a base version that matches the
  // base fingerprint, a base line missing on either side stays deleted.
  Outcome unite(const Versions& v) const {
    SelectionSet united = *v.localSet;
    united.insert(v.sharedSet->begin(), v.sharedSet->end());
    if (v.base) {
      const std::optional<LibraryFile> base = lookUpBase(v.path);
      const std::optional<SelectionSet> baseSet =
          base ? parseSelectionSet(&*base) : std::nullopt;
      if (baseSet && (selectionFingerprint(*baseSet) == *v.base ||
                      fingerprint(base->data, base->bundled) == *v.base)) {
        for (const std::string& line : *baseSet) {
          if (!v.localSet->contains(line) || !v.sharedSet->contains(line)) united.erase(line);
        }
      }
    }
    if (united == *v.sharedSet) return keepShared();
    return write(serializeSelectionSet(united));
  }

  std::optional<LibraryFile> lookUpBase(const std::string& path) const {
    if (!baseLookup_) return std::nullopt;
    return baseLookup_(path);
  }

  std::span<const LibraryResolution> resolutions_;
  const BaseLookup& baseLookup_;
  std::optional<LibraryConflict>& firstMerged_;
};

}  // namespace

FilesMap markBundled(const FilesMap& local, const FilesMap& stock,
                     const Fingerprints& fingerprints) {
  FilesMap marked;
  for (const auto& [path, file] : local) {
    LibraryFile result = file;
    const auto shared = stock.find(path);
    if (shared != stock.end() && shared->second.bundled &&
        (file.bundled || file.data == shared->second.data)) {
      result = shared->second;
    } else if (!file.bundled) {
      // A user file that is byte for byte the stock copy the base recorded
      // is that stock copy, not an edit.
      const auto base = fingerprints.find(path);
      if (base != fingerprints.end() && base->second.starts_with(kStockPrefix) &&
          base->second == fingerprint(file.data, true)) {
        result.bundled = true;
      }
    }
    marked.emplace_hint(marked.end(), path, std::move(result));
  }
  return marked;
}

FilesMap merge(const Fingerprints& base, const FilesMap& local, const FilesMap& shared,
               std::span<const LibraryResolution> resolutions, const BaseLookup& baseLookup,
               std::optional<LibraryConflict>& firstMerged) {
  std::set<std::string, text::NfcLess> paths;
  for (const auto& entry : local) paths.insert(entry.first);
  for (const auto& entry : shared) paths.insert(entry.first);
  for (const auto& entry : base) paths.insert(entry.first);

  const PathMerger merger(resolutions, baseLookup, firstMerged);
  FilesMap merged = shared;
  for (const std::string& path : paths) {
    const Entry* localEntry = findEntry(local, path);
    const Entry* sharedEntry = findEntry(shared, path);
    const auto baseEntry = base.find(path);
    Versions versions(path, localEntry ? &localEntry->second : nullptr,
                      sharedEntry ? &sharedEntry->second : nullptr,
                      baseEntry == base.end() ? nullptr : &baseEntry->second);
    Outcome outcome = merger.decide(versions);
    switch (outcome.kind) {
      case Outcome::keepShared:
        break;
      case Outcome::takeLocal:
        // The local spelling of the path comes along with the local file.
        merged.erase(path);
        if (localEntry) merged.emplace(localEntry->first, localEntry->second);
        break;
      case Outcome::write:
        merged.erase(path);
        merged.emplace(sharedEntry ? sharedEntry->first : path,
                       LibraryFile{std::move(outcome.data), false});
        break;
    }
  }
  return merged;
}

}  // namespace vexo::library
