#include "library/merge/LibraryMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/InterfaceLanguage.h"
#include "foundation/UserFacingMessage.h"
#include "library/learned/LearnedDictionary.h"
#include "library/LibraryPolicy.h"
#include "library/SelectionFiles.h"
#include "kit/TestInterface.h"

namespace vexo::library {
namespace {

namespace fs = std::filesystem;
using File = std::optional<LibraryFile>;

const std::string kComposed = "\xC3\xA9";     // é
const std::string kDecomposed = "e\xCC\x81";  // e + combining acute

LibraryFile user(std::string data) { return {std::move(data), false}; }
LibraryFile stock(std::string data) { return {std::move(data), true}; }
std::string fp(const LibraryFile& file) { return fingerprint(file.data, file.bundled); }
std::optional<std::string> fp(const File& file) {
  return file ? std::optional<std::string>(fp(*file)) : std::nullopt;
}

FilesMap single(const std::string& path, const File& file) {
  FilesMap files;
  if (file) files.emplace(path, *file);
  return files;
}

// What one merge gave: the library, or the conflict it threw.
struct Result {
  FilesMap merged;
  std::optional<LibraryConflict> conflict;
  std::optional<LibraryConflict> firstMerged;
};

Result runMerge(const Fingerprints& base, const FilesMap& local, const FilesMap& shared,
                const std::vector<LibraryResolution>& resolutions = {},
                const BaseLookup& lookup = {}) {
  Result result;
  try {
    result.merged = merge(base, local, shared, resolutions, lookup, result.firstMerged);
  } catch (const LibraryConflict& conflict) {
    result.conflict = conflict;
  }
  return result;
}

// A lookup that answers from `revision` and counts its calls.
struct CountingLookup {
  FilesMap revision;
  int calls = 0;
  BaseLookup function() {
    return [this](const std::string& path) -> std::optional<LibraryFile> {
      ++calls;
      const auto found = revision.find(path);
      if (found == revision.end()) return std::nullopt;
      return found->second;
    };
  }
};

class LibraryMergeTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
};

// ---- conflicts and resolutions as values ----

TEST_F(LibraryMergeTest, ConflictIsAComparableErrorValue) {
  const LibraryConflict conflict("dicts/a.yaml", "user:1", std::nullopt);
  EXPECT_STREQ(conflict.what(), "Both devices changed dicts/a.yaml.");
  EXPECT_EQ(userFacingMessage(conflict), "Both devices changed dicts/a.yaml.");
  EXPECT_EQ(conflict, LibraryConflict("dicts/a.yaml", "user:1", std::nullopt));
  EXPECT_EQ(LibraryConflict(kComposed + ".yaml", std::nullopt, "user:2"),
            LibraryConflict(kDecomposed + ".yaml", std::nullopt, "user:2"));
  EXPECT_NE(conflict, LibraryConflict("dicts/a.yaml", "user:1", ""));
  EXPECT_NE(conflict, LibraryConflict("dicts/a.yaml", std::nullopt, "user:1"));
  EXPECT_NE(conflict, LibraryConflict("dicts/a.yaml", "user:2", std::nullopt));
  EXPECT_NE(conflict, LibraryConflict("dicts/A.yaml", "user:1", std::nullopt));

  InterfaceLanguage(InterfaceLanguage::simplified).apply();
  EXPECT_EQ(conflict.localizedDescription(),
            "\xE4\xB8\xA4\xE5\x8F\xB0\xE8\xAE\xBE\xE5\xA4\x87\xE9\x83\xBD\xE6\x9B\xB4"
            "\xE6\x94\xB9\xE4\xBA\x86 dicts/a.yaml\xE3\x80\x82");  // 两台设备都更改了 ...。
  EXPECT_STREQ(conflict.what(), "Both devices changed dicts/a.yaml.");

  const LibraryResolution resolution{conflict, true};
  EXPECT_EQ(resolution, (LibraryResolution{conflict, true}));
  EXPECT_NE(resolution, (LibraryResolution{conflict, false}));
}

// ---- the decision table ----

TEST_F(LibraryMergeTest, DecisionTable) {
  struct Case {
    const char* name;
    File local;
    File shared;
    std::optional<std::string> base;
    File merged;             // the path's version afterwards (nullopt: absent)
    bool conflicts = false;  // instead, the merge throws {path, fp(local), fp(shared)}
  };
  const std::string baseUser = fp(user("base"));
  const std::string baseStock = fp(stock("base"));
  const std::vector<Case> cases = {
      // New since the last sync.
      {"new here", user("mine"), {}, {}, user("mine")},
      {"new there", {}, user("theirs"), {}, user("theirs")},
      {"same new file on both", user("x"), user("x"), {}, user("x")},
      {"different new files", user("mine"), user("theirs"), {}, {}, true},
      {"new stock copies differ", stock("mine"), stock("theirs"), {}, stock("theirs")},
      {"new stock here, user there", stock("mine"), user("theirs"), {}, user("theirs")},
      {"new user here, stock there", user("mine"), stock("theirs"), {}, user("mine")},
      {"same bytes, user here, stock there", user("x"), stock("x"), {}, user("x")},
      {"same bytes, stock here, user there", stock("x"), user("x"), {}, user("x")},
      // Base was a user version.
      {"unchanged on both", user("base"), user("base"), baseUser, user("base")},
      {"changed there", user("base"), user("theirs"), baseUser, user("theirs")},
      {"changed here", user("mine"), user("base"), baseUser, user("mine")},
      {"deleted there", user("base"), {}, baseUser, {}},
      {"deleted here", {}, user("base"), baseUser, {}},
      {"deleted on both", {}, {}, baseUser, {}},
      {"same edit on both", user("mine"), user("mine"), baseUser, user("mine")},
      {"changed on both", user("mine"), user("theirs"), baseUser, {}, true},
      {"deleted here, changed there", {}, user("theirs"), baseUser, {}, true},
      {"changed here, deleted there", user("mine"), {}, baseUser, {}, true},
      {"user edit here beats a stock update there", user("mine"), stock("theirs"), baseUser,
       user("mine")},
      {"stock update here yields to a user edit there", stock("mine"), user("theirs"),
       baseUser, user("theirs")},
      {"stock updates on both", stock("mine"), stock("theirs"), baseUser, stock("theirs")},
      {"stock update here, deleted there", stock("mine"), {}, baseUser, {}, true},
      {"deleted here, stock update there", {}, stock("theirs"), baseUser, {}, true},
      {"flag changed here only", stock("base"), user("base"), baseUser, stock("base")},
      // Base was a stock copy.
      {"stock copy kept here, edited there", stock("base"), user("theirs"), baseStock,
       user("theirs")},
      {"edited here, stock copy kept there", user("mine"), stock("base"), baseStock,
       user("mine")},
      {"stock copy deleted there", stock("base"), {}, baseStock, {}},
      {"user copy of the stock bytes on both", user("base"), user("base"), baseStock,
       user("base")},
      {"edited on both from a stock copy", user("mine"), user("theirs"), baseStock, {}, true},
  };
  const std::string path = "dicts/extra.bin";  // never merged by lines
  for (const Case& c : cases) {
    Fingerprints base;
    if (c.base) base.emplace(path, *c.base);
    const Result result = runMerge(base, single(path, c.local), single(path, c.shared));
    if (c.conflicts) {
      EXPECT_EQ(result.conflict, LibraryConflict(path, fp(c.local), fp(c.shared))) << c.name;
      continue;
    }
    ASSERT_FALSE(result.conflict) << c.name << ": " << result.conflict->what();
    EXPECT_EQ(result.merged, single(path, c.merged)) << c.name;
    EXPECT_FALSE(result.firstMerged) << c.name;
  }
}

TEST_F(LibraryMergeTest, EmptyLibrariesMergeToEmpty) {
  const Result result = runMerge({}, {}, {});
  EXPECT_FALSE(result.conflict);
  EXPECT_TRUE(result.merged.empty());
}

TEST_F(LibraryMergeTest, OtherPathsOfTheSharedLibraryStay) {
  const FilesMap shared = {{"a.bin", user("a")}, {"b.bin", stock("b")}, {"c.bin", user("c")}};
  const FilesMap local = {{"b.bin", stock("b")}, {"c.bin", user("c2")}};
  const Fingerprints base = {{"c.bin", fp(user("c"))}};
  const Result result = runMerge(base, local, shared);
  EXPECT_EQ(result.merged, (FilesMap{{"a.bin", user("a")}, {"b.bin", stock("b")},
                                     {"c.bin", user("c2")}}));
}

TEST_F(LibraryMergeTest, OnlyTheFirstConflictInPathOrderIsThrown) {
  // NFC byte order: "Z" < "a" < "é".
  const std::vector<std::string> paths = {"Z.bin", "a.bin", kComposed + ".bin"};
  FilesMap local, shared;
  Fingerprints base;
  for (const std::string& path : paths) {
    local.emplace(path, user("mine " + path));
    shared.emplace(path, user("theirs " + path));
    base.emplace(path, fp(user("base")));
  }
  std::vector<LibraryResolution> resolutions;
  for (const std::string& path : paths) {
    const Result result = runMerge(base, local, shared, resolutions);
    ASSERT_TRUE(result.conflict);
    const LibraryConflict expected(path, fp(local.at(path)), fp(shared.at(path)));
    EXPECT_EQ(*result.conflict, expected);
    EXPECT_EQ(result.conflict->path(), path);
    resolutions.push_back({expected, true});
  }
  const Result result = runMerge(base, local, shared, resolutions);
  ASSERT_FALSE(result.conflict);
  EXPECT_EQ(result.merged, local);
}

TEST_F(LibraryMergeTest, ResolutionsApplyOnlyToTheExactPair) {
  const std::string path = "dicts/extra.bin";
  const LibraryFile mine = user("mine");
  const LibraryFile theirs = user("theirs");
  const LibraryConflict exact(path, fp(mine), fp(theirs));
  struct Case {
    const char* name;
    std::vector<LibraryResolution> resolutions;
    File merged;
    bool conflicts = false;
  };
  const std::vector<Case> cases = {
      {"keep local", {{exact, true}}, mine},
      {"keep shared", {{exact, false}}, theirs},
      {"first match decides", {{exact, false}, {exact, true}}, theirs},
      {"other answers are skipped",
       {{LibraryConflict("other.bin", fp(mine), fp(theirs)), false}, {exact, true}},
       mine},
      {"local changed since", {{LibraryConflict(path, fp(user("mine0")), fp(theirs)), true}},
       {}, true},
      {"shared changed since", {{LibraryConflict(path, fp(mine), fp(user("x"))), true}},
       {}, true},
      {"flag changed since", {{LibraryConflict(path, fp(stock("mine")), fp(theirs)), true}},
       {}, true},
      {"sides swapped", {{LibraryConflict(path, fp(theirs), fp(mine)), true}}, {}, true},
      {"absence is not an empty fingerprint",
       {{LibraryConflict(path, fp(mine), ""), true}},
       {}, true},
      {"another path", {{LibraryConflict("a.bin", fp(mine), fp(theirs)), true}}, {}, true},
  };
  const Fingerprints base = {{path, fp(user("base"))}};
  for (const Case& c : cases) {
    const Result result =
        runMerge(base, single(path, mine), single(path, theirs), c.resolutions);
    if (c.conflicts) {
      EXPECT_EQ(result.conflict, exact) << c.name;
    } else {
      ASSERT_FALSE(result.conflict) << c.name;
      EXPECT_EQ(result.merged, single(path, c.merged)) << c.name;
    }
  }
}

TEST_F(LibraryMergeTest, ResolutionCanDeleteOrRestore) {
  const std::string path = "dicts/extra.bin";
  const Fingerprints base = {{path, fp(user("base"))}};
  const FilesMap shared = single(path, user("theirs"));
  const LibraryConflict conflict(path, std::nullopt, fp(user("theirs")));
  EXPECT_EQ(runMerge(base, {}, shared).conflict, conflict);
  EXPECT_TRUE(runMerge(base, {}, shared, {{conflict, true}}).merged.empty());
  EXPECT_EQ(runMerge(base, {}, shared, {{conflict, false}}).merged, shared);
}

TEST_F(LibraryMergeTest, PathsCompareByNfc) {
  // One file spelled two ways is one path: equal content settles it.
  const Result same = runMerge({}, single(kDecomposed + ".bin", user("x")),
                               single(kComposed + ".bin", user("x")));
  ASSERT_FALSE(same.conflict);
  ASSERT_EQ(same.merged.size(), 1u);
  EXPECT_EQ(same.merged.begin()->first, kComposed + ".bin");

  // A local change brings its own spelling along.
  const Result changed =
      runMerge({{kComposed + ".bin", fp(user("base"))}},
               single(kDecomposed + ".bin", user("mine")), single(kComposed + ".bin", user("base")));
  ASSERT_FALSE(changed.conflict);
  ASSERT_EQ(changed.merged.size(), 1u);
  EXPECT_EQ(changed.merged.begin()->first, kDecomposed + ".bin");
  EXPECT_EQ(changed.merged.begin()->second, user("mine"));
}

// ---- marking stock copies ----

TEST_F(LibraryMergeTest, MarkBundledTable) {
  struct Case {
    const char* name;
    LibraryFile local;
    File shared;
    std::optional<std::string> base;
    LibraryFile marked;
  };
  const std::vector<Case> cases = {
      {"stock on both takes the shared bytes", stock("new"), stock("old"), {}, stock("old")},
      {"user copy of the shared stock bytes", user("old"), stock("old"), {}, stock("old")},
      {"user edit next to a shared stock copy", user("mine"), stock("old"), {}, user("mine")},
      {"user copy of the recorded stock bytes", user("mine"), stock("old"),
       fp(stock("mine")), stock("mine")},
      {"recorded stock bytes, nothing shared", user("mine"), {}, fp(stock("mine")),
       stock("mine")},
      {"recorded stock bytes, user version shared", user("mine"), user("theirs"),
       fp(stock("mine")), stock("mine")},
      {"recorded as a user version", user("mine"), {}, fp(user("mine")), user("mine")},
      {"recorded stock of other bytes", user("mine"), {}, fp(stock("other")), user("mine")},
      {"recorded as a selection set", user("mine"), {}, "selected:" + fp(stock("mine")).substr(6),
       user("mine")},
      {"local stock stays without a shared stock", stock("mine"), user("theirs"), {},
       stock("mine")},
      {"local stock stays whatever the base says", stock("mine"), {}, fp(user("mine")),
       stock("mine")},
      {"nothing to recognise", user("mine"), user("mine"), {}, user("mine")},
  };
  const std::string path = "dicts/extra.dict.yaml";
  for (const Case& c : cases) {
    Fingerprints base;
    if (c.base) base.emplace(path, *c.base);
    FilesMap shared = single(path, c.shared);
    shared.emplace("only-shared.yaml", stock("s"));
    const FilesMap marked = markBundled(single(path, c.local), shared, base);
    EXPECT_EQ(marked, single(path, c.marked)) << c.name;  // nothing added either
  }
}

TEST_F(LibraryMergeTest, MarkedStockUpdatesTakeTheSharedStockWithoutConflict) {
  const std::string path = "luna_pinyin.schema.yaml";
  const Fingerprints base = {{path, fp(stock("v1"))}};
  const FilesMap shared = single(path, stock("v2"));
  const FilesMap local = markBundled(single(path, stock("v3")), shared, base);
  const Result result = runMerge(base, local, shared);
  ASSERT_FALSE(result.conflict);
  EXPECT_EQ(result.merged, shared);
}

// ---- learned snapshots ----

LearnedWord word(std::string code, std::string text, std::int64_t commits, double weight,
                 std::uint64_t tick) {
  return {std::move(code), std::move(text), commits, weight, tick};
}

std::string snapshot(std::vector<LearnedWord> words, std::uint64_t tick,
                     std::string_view userID, std::string name = "luna_pinyin") {
  LearnedDictionary dictionary;
  dictionary.name = std::move(name);
  dictionary.words = std::move(words);
  dictionary.tick = tick;
  return dictionary.snapshotData(userID);
}

std::vector<LearnedWord> sortedWords(LearnedDictionary dictionary) {
  std::stable_sort(dictionary.words.begin(), dictionary.words.end(), LearnedWord::sortsBefore);
  return dictionary.words;
}

TEST_F(LibraryMergeTest, LearnedSnapshotsMergeWordByWord) {
  const std::string path = "Learned/mac-a/luna_pinyin.userdb.txt";
  const LibraryFile base = user(snapshot({word("ni hao", "N", 1, 0.5, 2)}, 2, "mac-a"));
  const LibraryFile local = user(snapshot(
      {word("ni hao", "N", 3, 0.25, 4), word("shi jie", "S", 1, 1.0, 5)}, 5, "mac-a"));
  // The other device's copy names another user id: the path decides.
  const LibraryFile shared = user(snapshot(
      {word("ni hao", "N", -2, 0.75, 3), word("zai jian", "Z", 2, 0.5, 7)}, 7, "elsewhere"));
  const std::vector<LearnedWord> expected = {word("ni hao", "N", 3, 0.75, 4),
                                             word("shi jie", "S", 1, 1.0, 5),
                                             word("zai jian", "Z", 2, 0.5, 7)};

  for (const bool withBase : {true, false}) {
    Fingerprints fingerprints;
    if (withBase) fingerprints.emplace(path, fp(base));
    const Result result = runMerge(fingerprints, single(path, local), single(path, shared));
    ASSERT_FALSE(result.conflict);
    ASSERT_EQ(result.merged.size(), 1u);
    const LibraryFile& merged = result.merged.at(path);
    EXPECT_FALSE(merged.bundled);
    EXPECT_NE(merged.data.find("\n#@/user_id\tmac-a\n"), std::string::npos);
    const LearnedDictionary dictionary = LearnedDictionary::fromSnapshot(merged.data, "luna_pinyin");
    EXPECT_EQ(dictionary.tick, 7u);
    EXPECT_EQ(sortedWords(dictionary), expected);
    EXPECT_FALSE(result.firstMerged);
  }
}

TEST_F(LibraryMergeTest, LearnedSnapshotsNeverConflict) {
  const std::string path = "Learned/mac-a/luna_pinyin.userdb.txt";
  const LibraryFile base = user(snapshot({word("a", "A", 1, 1, 1)}, 1, "mac-a"));
  const LibraryFile mine = user(snapshot({word("a", "A", 2, 1, 2)}, 2, "mac-a"));
  const LibraryFile theirs = user(snapshot({word("b", "B", 1, 1, 3)}, 3, "mac-a"));
  const Fingerprints fingerprints = {{path, fp(base)}};
  struct Case {
    const char* name;
    File local;
    File shared;
    File merged;
  };
  const std::vector<Case> cases = {
      {"deleted here, changed there", {}, theirs, theirs},
      {"changed here, deleted there", mine, {}, mine},
      {"unchanged here, deleted there", base, {}, {}},
      {"deleted here, unchanged there", {}, base, {}},
  };
  for (const Case& c : cases) {
    const Result result = runMerge(fingerprints, single(path, c.local), single(path, c.shared));
    ASSERT_FALSE(result.conflict) << c.name;
    EXPECT_EQ(result.merged, single(path, c.merged)) << c.name;
  }
}

TEST_F(LibraryMergeTest, UnreadableLearnedSnapshotsFailTheMerge) {
  const std::string path = "Learned/mac-a/luna_pinyin.userdb.txt";
  const LibraryFile good = user(snapshot({word("a", "A", 1, 1, 1)}, 1, "mac-a"));
  struct Case {
    LibraryFile local;
    LibraryFile shared;
    std::string message;
  };
  const std::vector<Case> cases = {
      {user("# no name line\n"), good, "The dictionary name does not match its file."},
      {good, user(snapshot({}, 1, "mac-a") + "a \tA\tc=x d=1 t=1\n"),
       "Invalid word statistics on line 6."},
      {good, user(snapshot({}, 1, "mac-a", "terra_pinyin")), "Choose one learned dictionary."},
  };
  for (const Case& c : cases) {
    std::optional<LibraryConflict> firstMerged;
    try {
      (void)merge({}, single(path, c.local), single(path, c.shared), {}, {}, firstMerged);
      ADD_FAILURE() << "merged: " << c.message;
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

// ---- selection files ----

const std::string kSelection = "rime-jit-selected-luna_pinyin.tsv";

std::string lines(std::initializer_list<const char*> keys) {
  std::string text;
  for (const char* key : keys) text += std::string(key) + "\tv\n";
  return text;
}

TEST_F(LibraryMergeTest, SelectionFilesAreUnited) {
  const LibraryFile baseFile = user(lines({"a", "b", "c"}));
  const SelectionSet baseSet = *parseSelectionSet(&baseFile);
  const std::string setBase = selectionFingerprint(baseSet);
  const LibraryFile mine = user(lines({"a", "b", "d"}));        // dropped c, added d
  const LibraryFile theirs = user(lines({"e", "a", "b", "c"}));  // added e
  const std::string united = lines({"a", "b", "c", "d", "e"});
  const std::string rebased = lines({"a", "b", "d", "e"});
  struct Case {
    const char* name;
    File local;
    File shared;
    std::optional<std::string> base;
    File revision;  // what the base lookup answers
    File merged;
    bool conflicts = false;
  };
  const std::vector<Case> cases = {
      {"new on both", mine, theirs, {}, {}, user(united)},
      {"verified by the set fingerprint", mine, theirs, setBase, baseFile, user(rebased)},
      {"verified by the file fingerprint", mine, theirs, fp(user(lines({"c", "b", "a"}))),
       user(lines({"c", "b", "a"})), user(rebased)},
      {"no base version", mine, theirs, setBase, {}, user(united)},
      {"base version of other content", mine, theirs, setBase, user(lines({"a", "b"})),
       user(united)},
      {"base version not a selection file", mine, theirs, fp(user("x")), user("x"),
       user(united)},
      {"union is the shared set: shared bytes stay", user(lines({"b"})),
       user(lines({"b", "a"})), {}, {}, user(lines({"b", "a"}))},
      {"same set in another order", user(lines({"b", "a"})), user(lines({"a", "b", "a"})),
       setBase, {}, user(lines({"a", "b", "a"}))},
      {"local set unchanged, bytes reordered", user(lines({"c", "a", "b"})), theirs, setBase,
       {}, theirs},
      {"shared set unchanged, bytes reordered", mine, user(lines({"c", "b", "a"})), setBase,
       {}, mine},
      {"local set unchanged, deleted there", user(lines({"c", "a", "b"})), {}, setBase, {}, {}},
      {"malformed here", user("a\tv"), theirs, setBase, baseFile, {}, true},
      {"stock copy here", stock(lines({"a"})), theirs, {}, {}, theirs},
      {"deleted here, changed there", {}, theirs, setBase, baseFile, {}, true},
  };
  for (const Case& c : cases) {
    Fingerprints base;
    if (c.base) base.emplace(kSelection, *c.base);
    CountingLookup lookup{single(kSelection, c.revision)};
    const Result result = runMerge(base, single(kSelection, c.local),
                                   single(kSelection, c.shared), {}, lookup.function());
    if (c.conflicts) {
      EXPECT_EQ(result.conflict, LibraryConflict(kSelection, fp(c.local), fp(c.shared)))
          << c.name;
      continue;
    }
    ASSERT_FALSE(result.conflict) << c.name;
    EXPECT_EQ(result.merged, single(kSelection, c.merged)) << c.name;
    EXPECT_LE(lookup.calls, 1) << c.name;
  }
}

TEST_F(LibraryMergeTest, SelectionNamesInFoldersAreOrdinaryFiles) {
  const std::string path = "sub/rime-jit-selected-luna_pinyin.tsv";
  const Result result = runMerge({}, single(path, user(lines({"a"}))),
                                 single(path, user(lines({"b"}))));
  EXPECT_EQ(result.conflict,
            LibraryConflict(path, fp(user(lines({"a"}))), fp(user(lines({"b"})))));
}

// ---- line merges ----

TEST_F(LibraryMergeTest, SmallTextFilesMergeByLinesAgainstAVerifiedBase) {
  const std::string path = "default.custom.yaml";
  const LibraryFile base = user("a\nb\nc\n");
  const LibraryFile mine = user("A\nb\nc\n");
  const LibraryFile theirs = user("a\nb\nC\n");
  const LibraryFile clash = user("a\nb\nX\n");
  struct Case {
    const char* name;
    LibraryFile shared;
    std::optional<std::string> base;
    File revision;
    File merged;  // nullopt: conflict
  };
  const std::vector<Case> cases = {
      {"different lines", theirs, fp(base), base, user("A\nb\nC\n")},
      {"base was a stock copy", theirs, fp(stock(base.data)), stock(base.data),
       user("A\nb\nC\n")},
      {"same line", user("X\nb\nc\n"), fp(base), base, {}},
      {"no base version", theirs, fp(base), {}, {}},
      {"base version is another revision", theirs, fp(base), user("a\nb\nc\nd\n"), {}},
      {"base version differs in its flag only", theirs, fp(base), stock(base.data), {}},
      {"no base fingerprint", theirs, {}, base, {}},
      {"other side's edit replaces the same line", clash, fp(base), base,
       user("A\nb\nX\n")},
  };
  for (const Case& c : cases) {
    Fingerprints fingerprints;
    if (c.base) fingerprints.emplace(path, *c.base);
    CountingLookup lookup{single(path, c.revision)};
    const Result result = runMerge(fingerprints, single(path, mine), single(path, c.shared),
                                   {}, lookup.function());
    const LibraryConflict conflict(path, fp(mine), fp(c.shared));
    if (!c.merged) {
      EXPECT_EQ(result.conflict, conflict) << c.name;
      EXPECT_FALSE(result.firstMerged) << c.name;
      continue;
    }
    ASSERT_FALSE(result.conflict) << c.name;
    EXPECT_EQ(result.merged, single(path, c.merged)) << c.name;
    EXPECT_EQ(result.firstMerged, conflict) << c.name;
    EXPECT_EQ(lookup.calls, 1) << c.name;
  }
}

TEST_F(LibraryMergeTest, AResolutionComesBeforeTheLineMerge) {
  const std::string path = "default.custom.yaml";
  const LibraryFile base = user("a\nb\nc\n");
  const LibraryFile mine = user("A\nb\nc\n");
  const LibraryFile theirs = user("a\nb\nC\n");
  CountingLookup lookup{single(path, base)};
  const Result result =
      runMerge({{path, fp(base)}}, single(path, mine), single(path, theirs),
               {{LibraryConflict(path, fp(mine), fp(theirs)), false}}, lookup.function());
  ASSERT_FALSE(result.conflict);
  EXPECT_EQ(result.merged, single(path, theirs));
  EXPECT_FALSE(result.firstMerged);
  EXPECT_EQ(lookup.calls, 0);
}

TEST_F(LibraryMergeTest, FirstMergedRecordIsSetOnce) {
  const LibraryFile base = user("a\nb\nc\n");
  const LibraryFile mine = user("A\nb\nc\n");
  const LibraryFile theirs = user("a\nb\nC\n");
  FilesMap local, shared, revision;
  Fingerprints fingerprints;
  for (const char* path : {"b.yaml", "a.yaml", "c.yaml"}) {
    local.emplace(path, mine);
    shared.emplace(path, theirs);
    revision.emplace(path, base);
    fingerprints.emplace(path, fp(base));
  }
  CountingLookup lookup{revision};
  std::optional<LibraryConflict> firstMerged;
  const FilesMap merged = merge(fingerprints, local, shared, {}, lookup.function(), firstMerged);
  EXPECT_EQ(merged.size(), 3u);
  EXPECT_EQ(firstMerged, LibraryConflict("a.yaml", fp(mine), fp(theirs)));
  EXPECT_EQ(lookup.calls, 3);

  // A record the caller already holds is never replaced.
  const LibraryConflict earlier("earlier.yaml", std::nullopt, std::nullopt);
  std::optional<LibraryConflict> kept = earlier;
  (void)merge(fingerprints, local, shared, {}, lookup.function(), kept);
  EXPECT_EQ(kept, earlier);
}

TEST_F(LibraryMergeTest, BaseIsLookedUpOnlyWhereItDecides) {
  const LibraryFile base = user("a\nb\nc\n");
  const FilesMap local = {
      {"same.yaml", user("x\n")},              // equal on both
      {"here.yaml", user("mine\n")},           // changed here only
      {"there.yaml", base},                    // changed there only
      {"new.yaml", user("new\n")},             // new here
      {"merge.yaml", user("A\nb\nc\n")},       // both changed: needs the base
      {kSelection, user(lines({"a", "b"}))},   // new on both: plain union
  };
  const FilesMap shared = {
      {"same.yaml", user("x\n")},
      {"here.yaml", base},
      {"there.yaml", user("theirs\n")},
      {"merge.yaml", user("a\nb\nC\n")},
      {kSelection, user(lines({"c"}))},
  };
  const Fingerprints fingerprints = {{"same.yaml", fp(user("old\n"))},
                                     {"here.yaml", fp(base)},
                                     {"there.yaml", fp(base)},
                                     {"merge.yaml", fp(base)},
                                     {"gone.yaml", fp(base)}};
  std::vector<std::string> asked;
  const BaseLookup lookup = [&](const std::string& path) -> std::optional<LibraryFile> {
    asked.push_back(path);
    return base;
  };
  std::optional<LibraryConflict> firstMerged;
  const FilesMap merged = merge(fingerprints, local, shared, {}, lookup, firstMerged);
  EXPECT_EQ(asked, std::vector<std::string>{"merge.yaml"});
  EXPECT_EQ(merged, (FilesMap{{"same.yaml", user("x\n")},
                              {"here.yaml", user("mine\n")},
                              {"there.yaml", user("theirs\n")},
                              {"new.yaml", user("new\n")},
                              {"merge.yaml", user("A\nb\nC\n")},
                              {kSelection, user(lines({"a", "b", "c"}))}}));
}

}  // namespace
}  // namespace vexo::library
