// Feeds arbitrary bytes to the WebDAV record header reader and checks what
// it accepts: a header within its bound whose record passes the save checks
// and writes back to exactly the bytes it was read from (the format has one
// spelling per record). The reader may refuse only with CloudError
// kInternalError (damage), or kServerRecordChanged for bytes that end inside
// the header, before its bound (a record being written); any other
// exception is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/CloudError.h"
#include "platform/net/CloudRecordFormat.h"

namespace {

using vexo::CloudAsset;
using vexo::CloudError;
using vexo::CloudRecord;
using vexo::CloudRecordFormat;

// Assets are rebuilt as bytes for the round trip only up to this total.
constexpr std::uint64_t kRebuildLimit = 1 << 20;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<CloudRecordFormat::Header> parsed;
  try {
    parsed = CloudRecordFormat::parseHeader(bytes);
  } catch (const CloudError& error) {
    require(*error.what() != '\0');
    if (error.code() == CloudError::kServerRecordChanged) {
      require(size < CloudRecordFormat::kMaxHeaderBytes && bytes.find("\nend\n") == std::string_view::npos);
    } else {
      require(error.code() == CloudError::kInternalError);
    }
    return 0;
  }
  const CloudRecordFormat::Header& header = *parsed;
  require(header.size <= CloudRecordFormat::kMaxHeaderBytes && header.size <= bytes.size());
  require(header.totalSize >= header.size);
  header.record.validateForSave();  // throws: a fault here

  if (header.totalSize - header.size > kRebuildLimit) return 0;
  CloudRecord record = header.record;
  std::map<std::string, std::string, std::less<>> assets;
  std::string assetBytes;
  for (const auto& [key, length] : header.assets) {
    require(record.field(key) == nullptr);
    record.set(key, CloudAsset{});
    std::string content(static_cast<std::size_t>(length), static_cast<char>('a' + assets.size() % 26));
    assetBytes += content;
    assets.emplace(key, std::move(content));
  }
  const std::string again = CloudRecordFormat::encode(record, assets, header.saveId);
  require(again.size() == header.totalSize);
  require(again.substr(0, header.size) == bytes.substr(0, header.size));
  require(again.substr(header.size) == assetBytes);
  return 0;
}
