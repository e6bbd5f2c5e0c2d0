// Our LZFSE streams decoded by an independent implementation: 7-Zip reads
// LZFSE chunks inside Apple disk images (UDIF), so each stream is wrapped in
// a minimal image and `7zz` must give back the exact bytes. Skipped only
// when 7zz is not installed (scripts/install-deps installs Debian's 7zip).
//
// 7-Zip 26.02 does not decode stored "bvx-" blocks (its stored-block reader
// never counts down and reports a data error), so the inputs here are ones
// the encoder writes as "bvxn" or "bvx2" blocks; stored blocks are covered
// by the hand-built vectors of LzfseDecoderTest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "LzfseTestData.h"
#include "library/package/lzfse/Lzfse.h"
#include "kit/TempDir.h"

namespace vexo::lzfse {
namespace {

using test::lzfse::Bytes;

std::optional<std::filesystem::path> findSevenZip() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / "7zz";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

struct RunResult {
  int status = -1;
  Bytes output;
};

// Runs argv[0] without a shell and collects its standard output.
RunResult run(const std::vector<std::string>& argv) {
  RunResult result;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.insert(result.output.end(), buffer, buffer + n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  return result;
}

void appendBe(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putBe(Bytes& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

std::string base64(const Bytes& in) {
  static const char* const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(in[i]) << 16 |
                            (i + 1 < in.size() ? static_cast<std::uint32_t>(in[i + 1]) << 8 : 0) |
                            (i + 2 < in.size() ? in[i + 2] : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A UDIF image whose one partition is one LZFSE chunk holding `stream`,
// which decodes to rawBytes (a whole number of 512-byte sectors): the data
// fork, the XML property list with the partition's "mish" block table, and
// the 512-byte "koly" trailer. All integers are big-endian; no checksums
// (type 0), which readers then skip.
Bytes udifImage(const Bytes& stream, std::size_t rawBytes) {
  const std::uint64_t sectors = rawBytes / 512;

  Bytes mish;
  mish.insert(mish.end(), {'m', 'i', 's', 'h'});
  appendBe(mish, 1, 4);                        // version
  appendBe(mish, 0, 8);                        // first sector
  appendBe(mish, sectors, 8);                  // sector count
  appendBe(mish, 0, 8);                        // data offset
  appendBe(mish, 0, 4);                        // buffers needed
  appendBe(mish, 0, 4);                        // block descriptor
  mish.resize(mish.size() + 24 + 8 + 128, 0);  // reserved, checksum type/size/data
  appendBe(mish, 2, 4);                        // chunk count
  const auto chunk = [&](std::uint32_t type, std::uint64_t sector, std::uint64_t count,
                         std::uint64_t offset, std::uint64_t length) {
    appendBe(mish, type, 4);
    appendBe(mish, 0, 4);  // comment
    appendBe(mish, sector, 8);
    appendBe(mish, count, 8);
    appendBe(mish, offset, 8);
    appendBe(mish, length, 8);
  };
  chunk(0x80000007, 0, sectors, 0, stream.size());  // LZFSE
  chunk(0xFFFFFFFF, sectors, 0, stream.size(), 0);  // end of table
  EXPECT_EQ(mish.size(), 0xCCu + 2 * 40);

  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist "
      "version=\"1.0\">\n<dict>\n<key>resource-fork</key>\n<dict>\n<key>blkx</"
      "key>\n<array>\n<dict>\n"
      "<key>Attributes</key>\n<string>0x0050</string>\n"
      "<key>Data</key>\n<data>" +
      base64(mish) +
      "</data>\n"
      "<key>ID</key>\n<string>0</string>\n"
      "<key>Name</key>\n<string>payload</string>\n"
      "</dict>\n</array>\n</dict>\n</dict>\n</plist>\n";

  Bytes koly(512, 0);
  const char magic[] = "koly";
  std::memcpy(koly.data(), magic, 4);
  putBe(koly, 0x004, 4, 4);              // version
  putBe(koly, 0x008, 512, 4);            // header size
  putBe(koly, 0x00C, 1, 4);              // flags
  putBe(koly, 0x018, 0, 8);              // data fork offset
  putBe(koly, 0x020, stream.size(), 8);  // data fork length
  putBe(koly, 0x038, 1, 4);              // segment number
  putBe(koly, 0x03C, 1, 4);              // segment count
  putBe(koly, 0x0D8, stream.size(), 8);  // XML offset
  putBe(koly, 0x0E0, xml.size(), 8);     // XML length
  putBe(koly, 0x1E8, 1, 4);              // image variant
  putBe(koly, 0x1EC, sectors, 8);        // sector count

  Bytes image = stream;
  image.insert(image.end(), xml.begin(), xml.end());
  image.insert(image.end(), koly.begin(), koly.end());
  return image;
}

struct Case {
  const char* name;
  Bytes input;  // a whole number of sectors
  const char* firstBlock;
};

std::vector<Case> cases() {
  return {
      {"text, one sector (LZVN)", test::lzfse::rimeText(512), "bvxn"},
      {"text, 3.5 KiB (LZVN)", test::lzfse::rimeText(3584), "bvxn"},
      {"zeros, 3.5 KiB (LZVN, long matches)", Bytes(3584, 0), "bvxn"},
      {"text, 4 KiB (LZFSE)", test::lzfse::rimeText(4096), "bvx2"},
      {"text, 300 KiB", test::lzfse::rimeText(300 * 1024), "bvx2"},
      {"text, 2 MiB (many blocks)", test::lzfse::rimeText(2 * 1024 * 1024), "bvx2"},
      {"zeros, 2 MiB", Bytes(2 * 1024 * 1024, 0), "bvx2"},
      {"far repeats", test::lzfse::repeatAt(512 * 1024, 64 * 1024, 250 * 1024), "bvx2"},
  };
}

TEST(LzfseInterop, SevenZipDecodesOurStreams) {
  const std::optional<std::filesystem::path> sevenZip = findSevenZip();
  if (!sevenZip) GTEST_SKIP() << "7zz not installed";
  test::TempDir dir;
  for (const Case& c : cases()) {
    ASSERT_EQ(c.input.size() % 512, 0u) << c.name;
    const Bytes stream = test::lzfse::encode(c.input);
    ASSERT_GE(stream.size(), 4u) << c.name;
    EXPECT_EQ(std::string(stream.begin(), stream.begin() + 4), c.firstBlock) << c.name;

    const std::filesystem::path image = dir / "image.dmg";
    {
      const Bytes bytes = udifImage(stream, c.input.size());
      std::ofstream out(image, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    const RunResult result = run({sevenZip->string(), "e", "-so", "-tdmg", image.string()});
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.output.size(), c.input.size()) << c.name;
    EXPECT_TRUE(result.output == c.input) << c.name;
  }
}

}  // namespace
}  // namespace vexo::lzfse
