#include "library/SelectionFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/Digest.h"
#include "library/LibraryInstallation.h"
#include "library/SelectionFilesTesting.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "support/UniqueFd.h"

namespace vexo::library {
namespace {

namespace fs = std::filesystem;

constexpr const char* kA = "rime-jit-selected-a.tsv";
constexpr const char* kB = "rime-jit-selected-b.tsv";
constexpr const char* kC = "rime-jit-selected-c.tsv";

const std::string kL1 = "ni\t你\n";
const std::string kL2 = "hao\t好\n";
const std::string kL3 = "ni_hao\t你好 呀\n";

LibraryFile userFile(std::string data) { return {std::move(data), false}; }
LibraryFile stock(std::string data) { return {std::move(data), true}; }

std::string invalidResource(const std::string& name) {
  return "Invalid or duplicate Rime resource: " + name;
}
const std::string kChanged = "The library changed while syncing. Try again.";

// The AppError message `call` failed with; "" when it succeeded.
std::string appErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppError& error) {
    return error.message();
  }
  return "";
}

// Writes `size` bytes of real content (repeated selection lines, cut
// short at the end) to `path`, a chunk at a time.
void writeLarge(const fs::path& path, std::size_t size) {
  std::string chunk;
  while (chunk.size() < (std::size_t{1} << 20)) chunk += "key_123\tvalue 値\n";
  UniqueFd fd(openRetrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(chunk.size(), size - done);
    ASSERT_EQ(::write(fd.get(), chunk.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
}

void appendTo(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(openRetrying(path, O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class SelectionFilesTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;

  test::TempDir dir_;
};

TEST_F(SelectionFilesTest, ParsingTable) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<SelectionSet> set;
  };
  const std::vector<Case> cases = {
      {"empty file", "", SelectionSet{}},
      {"one line", "a\tb\n", SelectionSet{"a\tb"}},
      {"missing final LF", "a\tb", std::nullopt},
      {"missing final LF after lines", "a\tb\nc\td", std::nullopt},
      {"repeated line", "a\tb\na\tb\n", SelectionSet{"a\tb"}},
      {"order kept out of the set", "z\t1\na\t2\n", SelectionSet{"a\t2", "z\t1"}},
      {"upper-case key", "Ab\tx\n", std::nullopt},
      {"hyphen in key", "a-b\tx\n", std::nullopt},
      {"dot in key", "a.b\tx\n", std::nullopt},
      {"empty key", "\tx\n", std::nullopt},
      {"empty value", "a\t\n", std::nullopt},
      {"no TAB", "ab\n", std::nullopt},
      {"second TAB", "a\tb\tc\n", std::nullopt},
      {"CR before LF", "a\tb\r\n", std::nullopt},
      {"control byte in value", "a\tb\x01" "c\n", std::nullopt},
      {"DEL in value", "a\tb\x7f\n", std::nullopt},
      {"empty line between", "a\tb\n\nc\td\n", std::nullopt},
      {"only LF", "\n", std::nullopt},
      {"trailing empty line", "a\tb\n\n", std::nullopt},
      {"invalid UTF-8 byte", "a\tb\xff\n", std::nullopt},
      {"truncated UTF-8 sequence", "a\t\xe4\xbd\n", std::nullopt},
      {"invalid UTF-8 in key position", "\xc3\xa9\tx\n", std::nullopt},
      {"value with spaces", "a_1\tx y  z\n", SelectionSet{"a_1\tx y  z"}},
      {"multi-byte value", kL1 + kL3, SelectionSet{"ni\t你", "ni_hao\t你好 呀"}},
  };
  for (const Case& c : cases) {
    const LibraryFile file = userFile(c.bytes);
    EXPECT_EQ(parseSelectionSet(&file), c.set) << c.what;
  }
}

TEST_F(SelectionFilesTest, AbsentOrBundledFileHasNoSet) {
  EXPECT_EQ(parseSelectionSet(nullptr), std::nullopt);
  const LibraryFile bundled = stock(kL1);
  EXPECT_EQ(parseSelectionSet(&bundled), std::nullopt);
  const LibraryFile emptyBundled = stock("");
  EXPECT_EQ(parseSelectionSet(&emptyBundled), std::nullopt);
}

TEST_F(SelectionFilesTest, SerialisingOrdersByUnsignedBytes) {
  // std::string must compare bytes as unsigned char for the set's order to
  // be the serialised order.
  EXPECT_LT(std::string("\x7f"), std::string("\x80"));
  EXPECT_LT(std::string("z"), std::string("\xc3\xa9"));

  // TAB sorts below every key byte, so "a" comes before "a_" and "ab"; a
  // value byte from 0x80 up sorts after every ASCII one.
  const SelectionSet set = {"ab\tx", "a_\ty", "a\t\xc3\xa9", "a\tz", "b\t1"};
  EXPECT_EQ(serializeSelectionSet(set), "a\tz\na\t\xc3\xa9\na_\ty\nab\tx\nb\t1\n");
  EXPECT_EQ(serializeSelectionSet({}), "");
  // The starting bytes are kept verbatim, unsorted.
  EXPECT_EQ(serializeSelectionSet({"a\t1"}, "z\t9\nb\t2\n"), "z\t9\nb\t2\na\t1\n");
}

TEST_F(SelectionFilesTest, FingerprintsFollowTheSetOnly) {
  const std::string sorted = kL2 + kL1;  // "hao" < "ni"
  const FilesMap files = {
      {kA, userFile(kL1 + kL2)},
      {kB, userFile(kL2 + kL1 + kL1)},
      {kC, userFile("Bad\tkey\n")},
      {"rime-jit-selected-stock.tsv", stock(kL1)},
      {"rime-jit-selected-.tsv", userFile(kL1)},
      {"default.yaml", userFile(kL1)},
      {"rime-jit-selected-empty.tsv", userFile("")},
  };
  const auto prints = fingerprints(files);
  ASSERT_EQ(prints.size(), files.size());
  EXPECT_EQ(prints.at(kA), "selected:" + sha256Hex(sorted));
  EXPECT_EQ(prints.at(kB), prints.at(kA));
  EXPECT_EQ(selectionFingerprint({"ni\t你", "hao\t好"}), prints.at(kA));
  EXPECT_EQ(prints.at(kC), "user:" + sha256Hex("Bad\tkey\n"));
  EXPECT_EQ(prints.at("rime-jit-selected-stock.tsv"), "stock:" + sha256Hex(kL1));
  // Not selection-file names: their bytes are fingerprinted, not their set.
  EXPECT_EQ(prints.at("rime-jit-selected-.tsv"), "user:" + sha256Hex(kL1));
  EXPECT_EQ(prints.at("default.yaml"), "user:" + sha256Hex(kL1));
  EXPECT_EQ(prints.at("rime-jit-selected-empty.tsv"), "selected:" + sha256Hex(""));
}

TEST_F(SelectionFilesTest, RebasingTable) {
  struct Case {
    const char* what;
    std::string path;
    std::optional<LibraryFile> current;
    LibraryFile next;
    LibraryFile result;
  };
  const std::vector<Case> cases = {
      {"only added lines: local bytes then the new ones", kA, userFile(kL2 + kL1),
       userFile(kL1 + kL2 + kL3), userFile(kL2 + kL1 + kL3)},
      {"added lines are serialised in byte order", kA, userFile(kL3),
       userFile(kL3 + kL1 + kL2), userFile(kL3 + kL2 + kL1)},
      {"same set in another order: local bytes unchanged", kA, userFile(kL2 + kL1),
       userFile(kL1 + kL2), userFile(kL2 + kL1)},
      {"local repeats are kept", kA, userFile(kL1 + kL1), userFile(kL1 + kL2),
       userFile(kL1 + kL1 + kL2)},
      {"empty local file", kA, userFile(""), userFile(kL1), userFile(kL1)},
      {"a local line lost: next stays", kA, userFile(kL1 + kL2), userFile(kL3 + kL1),
       userFile(kL3 + kL1)},
      {"path missing from the first map: next stays", kA, std::nullopt,
       userFile(kL2 + kL1), userFile(kL2 + kL1)},
      {"malformed local file: next stays", kA, userFile("x"), userFile(kL1), userFile(kL1)},
      {"malformed next file: next stays", kA, userFile(kL1), userFile(kL1 + "bad"),
       userFile(kL1 + "bad")},
      {"bundled local file: next stays", kA, stock(kL1), userFile(kL2 + kL1),
       userFile(kL2 + kL1)},
      {"bundled next file: next stays", kA, userFile(kL1), stock(kL2 + kL1),
       stock(kL2 + kL1)},
      {"not a selection-file name: next stays", "custom.tsv", userFile(kL2),
       userFile(kL1 + kL2), userFile(kL1 + kL2)},
  };
  for (const Case& c : cases) {
    FilesMap current = {{"rime-jit-selected-only_here.tsv", userFile(kL1)}};
    if (c.current) current.emplace(c.path, *c.current);
    const FilesMap next = {{c.path, c.next}};
    const FilesMap merged = mergeSelectionSets(current, next);
    EXPECT_EQ(merged, (FilesMap{{c.path, c.result}})) << c.what;
  }
}

TEST_F(SelectionFilesTest, ValidationAcceptsOnlyWellFormedSelectionFiles) {
  EXPECT_EQ(appErrorOf([] { validateSelectionFiles({}); }), "");
  EXPECT_EQ(appErrorOf([] {
              validateSelectionFiles({{kA, userFile(kL1)}, {kB, userFile("")}});
            }),
            "");

  struct Case {
    std::string path;
    LibraryFile file;
  };
  const std::vector<Case> refused = {
      {"rime-jit-selected-.tsv", userFile(kL1)},
      {"Rime-jit-selected-a.tsv", userFile(kL1)},
      {"sub/rime-jit-selected-a.tsv", userFile(kL1)},
      {"default.yaml", userFile(kL1)},
      {kA, userFile("a\tb")},
      {kA, stock(kL1)},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(appErrorOf([&] {
                validateSelectionFiles({{kB, userFile(kL1)}, {c.path, c.file}});
              }),
              invalidResource(c.path))
        << c.path;
  }
}

TEST_F(SelectionFilesTest, LoadingReadsOnlySelectionFilesDirectlyInside) {
  EXPECT_TRUE(loadSelectionFiles(dir_ / "missing").empty());
  EXPECT_TRUE(loadSelectionFiles(dir_.path()).empty());

  dir_.write(kA, kL2 + kL1);
  dir_.write(kB, "not\tchecked here");
  dir_.write("rime-jit-selected-.tsv", kL1);
  dir_.write("Rime-jit-selected-a.tsv", kL1);
  dir_.write("rime-jit-selected-a.tsv.bak", kL1);
  dir_.write("default.yaml", kL1);
  dir_.write("sub/rime-jit-selected-c.tsv", kL1);
  fs::create_directory(dir_ / "rime-jit-selected-.d");

  const FilesMap loaded = loadSelectionFiles(dir_.path());
  EXPECT_EQ(loaded, (FilesMap{{kA, userFile(kL2 + kL1)}, {kB, userFile("not\tchecked here")}}));
}

TEST_F(SelectionFilesTest, LoadingRefusesWhatIsNotARegularFile) {
  fs::create_directory(dir_ / kA);
  EXPECT_EQ(appErrorOf([&] { loadSelectionFiles(dir_.path()); }), invalidResource(kA));
  fs::remove(dir_ / kA);

  // A FIFO must fail without waiting for a writer; should the open block,
  // the alarm ends the test instead of hanging it.
  ASSERT_EQ(::mkfifo((dir_ / kB).c_str(), 0600), 0);
  ::alarm(60);
  EXPECT_EQ(appErrorOf([&] { loadSelectionFiles(dir_.path()); }), invalidResource(kB));
  ::alarm(0);
}

TEST_F(SelectionFilesTest, LoadingRefusesLinks) {
  dir_.write("target.tsv", kL1);
  // A link that resolves inside the folder and a dangling one both fail in
  // safeURL, each with its message.
  fs::create_symlink(dir_ / "target.tsv", dir_ / kA);
  EXPECT_EQ(appErrorOf([&] { loadSelectionFiles(dir_.path()); }),
            std::string("Cannot use linked or unsafe path: ") + kA);
  fs::remove(dir_ / kA);
  fs::create_symlink(dir_ / "gone.tsv", dir_ / kA);
  EXPECT_EQ(appErrorOf([&] { loadSelectionFiles(dir_.path()); }),
            std::string("Cannot use linked path: ") + kA);
}

TEST_F(SelectionFilesTest, LinkSwappedInAfterTheCheckIsNotFollowed) {
  dir_.write(kA, kL1);
  dir_.write("elsewhere.tsv", kL3);
  detail::SelectionLoadHooks hooks;
  hooks.beforeOpen = [&](const fs::path& path) {
    fs::remove(path);
    fs::create_symlink(dir_ / "elsewhere.tsv", path);
  };
  EXPECT_EQ(appErrorOf([&] { detail::loadSelectionFilesForTesting(dir_.path(), hooks); }),
            std::string("Cannot use linked path: ") + kA);
}

TEST_F(SelectionFilesTest, ListingFailurePassesThrough) {
  // A regular file where the folder should be cannot be listed.
  const fs::path notAFolder = dir_.write("file", "x");
  try {
    loadSelectionFiles(notAFolder);
    ADD_FAILURE() << "listing a file succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::not_a_directory);
  }
}

TEST_F(SelectionFilesTest, OpenFailurePassesThrough) {
  dir_.write(kA, kL1);
  fs::permissions(dir_ / kA, fs::perms::none);
  // The unprivileged reader may list the folder but not read the file.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const int outcome = test::runUnprivileged([&] {
    try {
      loadSelectionFiles(dir_.path());
      return 0;
    } catch (const std::system_error& error) {
      return error.code().value();
    } catch (...) {
      return 254;
    }
  });
  EXPECT_EQ(outcome, EACCES);
}

TEST_F(SelectionFilesTest, LoadsAFileOfExactlyTheLimit) {
  writeLarge(dir_ / kA, kSelectionFileLimit);
  const FilesMap loaded = loadSelectionFiles(dir_.path());
  ASSERT_EQ(loaded.size(), 1u);
  const std::string& data = loaded.at(kA).data;
  ASSERT_EQ(data.size(), kSelectionFileLimit);
  EXPECT_TRUE(data.starts_with("key_123\tvalue 値\nkey_123\t"));
  // The last chunk was read, not left as zeros.
  EXPECT_EQ(data.find('\0'), std::string::npos);
}

TEST_F(SelectionFilesTest, RefusesAFileOneByteOverTheLimit) {
  writeLarge(dir_ / kA, kSelectionFileLimit + 1);
  EXPECT_EQ(appErrorOf([&] { loadSelectionFiles(dir_.path()); }), invalidResource(kA));
}

TEST_F(SelectionFilesTest, RefusesAFileGrowingPastTheLimitWhileRead) {
  writeLarge(dir_ / kA, kSelectionFileLimit);
  detail::SelectionLoadHooks hooks;
  hooks.beforeRead = [](const fs::path& path) { appendTo(path, "x"); };
  EXPECT_EQ(appErrorOf([&] { detail::loadSelectionFilesForTesting(dir_.path(), hooks); }),
            invalidResource(kA));
}

TEST_F(SelectionFilesTest, ReadsWhatAFileGrewToBelowTheLimit) {
  dir_.write(kA, kL1);
  detail::SelectionLoadHooks hooks;
  hooks.beforeRead = [&](const fs::path& path) { appendTo(path, kL2 + kL3); };
  const FilesMap loaded = detail::loadSelectionFilesForTesting(dir_.path(), hooks);
  EXPECT_EQ(loaded, (FilesMap{{kA, userFile(kL1 + kL2 + kL3)}}));
}

TEST_F(SelectionFilesTest, ApplyRefusesAFolderChangedSinceExpectedWasTaken) {
  dir_.write(kA, kL1);
  dir_.write(kB, kL2);
  const FilesMap expected = loadSelectionFiles(dir_.path());
  appendTo(dir_ / kA, kL3);  // the engine learns a word meanwhile

  const FilesMap next = {{kA, userFile(kL1 + kL2)}, {kC, userFile(kL3)}};
  EXPECT_EQ(appErrorOf([&] { applySelectionFiles(dir_.path(), expected, next); }), kChanged);
  EXPECT_EQ(test::readAll(dir_ / kA), kL1 + kL3);
  EXPECT_EQ(test::readAll(dir_ / kB), kL2);
  EXPECT_FALSE(fs::exists(dir_ / kC));

  // A file added or removed behind our back counts as a change too.
  const FilesMap current = loadSelectionFiles(dir_.path());
  dir_.write(kC, kL1);
  EXPECT_EQ(appErrorOf([&] { applySelectionFiles(dir_.path(), current, next); }), kChanged);
  fs::remove(dir_ / kC);
  fs::remove(dir_ / kB);
  EXPECT_EQ(appErrorOf([&] { applySelectionFiles(dir_.path(), current, next); }), kChanged);
}

TEST_F(SelectionFilesTest, ApplyRefusesAnInvalidLibraryBeforeLooking) {
  dir_.write(kA, kL1);
  const FilesMap expected = loadSelectionFiles(dir_.path());
  EXPECT_EQ(appErrorOf([&] {
              applySelectionFiles(dir_.path(), expected, {{"default.yaml", userFile(kL1)}});
            }),
            invalidResource("default.yaml"));
  EXPECT_EQ(appErrorOf([&] { applySelectionFiles(dir_.path(), expected, {{kA, stock(kL1)}}); }),
            invalidResource(kA));
}

TEST_F(SelectionFilesTest, ApplyPlansOnlyTheDifferences) {
  dir_.write(kA, kL1);
  dir_.write(kB, kL2);
  dir_.write(kC, kL3);
  const FilesMap expected = loadSelectionFiles(dir_.path());
  const FilesMap next = {
      {kA, userFile(kL1)},
      {kB, userFile(kL2 + kL1)},
      {"rime-jit-selected-new.tsv", userFile(kL3)},
  };
  const LibraryInstallation::WriteBatch plan = applySelectionFiles(dir_.path(), expected, next);
  EXPECT_EQ(plan, (LibraryInstallation::WriteBatch{
                      {dir_ / kB, kL2 + kL1},
                      {dir_ / kC, std::nullopt},
                      {dir_ / "rime-jit-selected-new.tsv", kL3},
                  }));
  // Planning wrote nothing.
  EXPECT_EQ(loadSelectionFiles(dir_.path()), expected);

  // A missing folder with nothing expected plans the new files inside it.
  const fs::path fresh = dir_ / "fresh";
  EXPECT_EQ(applySelectionFiles(fresh, {}, {{kA, userFile(kL1)}}),
            (LibraryInstallation::WriteBatch{{fresh / kA, kL1}}));
}

// The whole road of a received library: load, rebase, plan, write.
TEST_F(SelectionFilesTest, AddedLinesReachTheDiskAsAnAppend) {
  dir_.write(kA, kL2 + kL1);
  dir_.write(kB, kL1 + kL2);
  dir_.write(kC, kL3);
  const ino_t inodeA = inodeOf(dir_ / kA);

  const FilesMap local = loadSelectionFiles(dir_.path());
  const FilesMap shared = {
      {kA, userFile(kL1 + kL2 + kL3)},  // another device added L3
      {kB, userFile(kL1)},              // and removed L2
      {"rime-jit-selected-new.tsv", userFile(kL2)},
  };
  const FilesMap rebased = mergeSelectionSets(local, shared);
  ASSERT_EQ(rebased.at(kA), userFile(kL2 + kL1 + kL3));

  const LibraryInstallation::WriteBatch plan = applySelectionFiles(dir_.path(), local, rebased);
  LibraryInstallation::writeFiles(plan,
                                  LibraryInstallation::ExpectedFiles(local.begin(), local.end()));

  EXPECT_EQ(inodeOf(dir_ / kA), inodeA) << "the added line was not appended in place";
  EXPECT_EQ(test::readAll(dir_ / kA), kL2 + kL1 + kL3);
  EXPECT_EQ(test::readAll(dir_ / kB), kL1);
  EXPECT_FALSE(fs::exists(dir_ / kC));
  EXPECT_EQ(loadSelectionFiles(dir_.path()), rebased);
}

}  // namespace
}  // namespace vexo::library
