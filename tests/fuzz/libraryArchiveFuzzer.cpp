// Feeds arbitrary bytes to the library package reader under a small limit
// and checks what it accepts: a valid library within the limit, which
// writes and reads back unchanged. The reader may refuse only with AppError
// or PlistDecodingError; any other exception is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/AppError.h"
#include "library/package/LibraryArchive.h"
#include "library/LibraryPolicy.h"
#include "library/package/PlistDecodingError.h"

namespace {

using vexo::FilesMap;
using vexo::library::LibraryArchive;

constexpr std::uint64_t kLimit = 64 << 10;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FilesMap files;
  try {
    files = LibraryArchive::decode(bytes, kLimit);
  } catch (const vexo::AppError& error) {
    require(!error.message().empty());
    return 0;
  } catch (const vexo::library::PlistDecodingError& error) {
    require(*error.what() != '\0');
    return 0;
  }

  std::uint64_t content = 0;
  for (const auto& entry : files) content += entry.second.data.size();
  require(content <= kLimit);
  vexo::library::validate(files);  // throws: a fault here

  // Paths and markers may make the rewritten list longer than the input,
  // never by more than this.
  const std::uint64_t rewriteLimit = 8 * kLimit + 4096;
  for (bool compress : {false, true}) {
    const std::string again = LibraryArchive::encode(files, compress, rewriteLimit);
    require(LibraryArchive::decode(again, rewriteLimit) == files);
  }
  return 0;
}
