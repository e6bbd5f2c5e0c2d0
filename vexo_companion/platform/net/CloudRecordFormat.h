// The bytes of one record as a file on a WebDAV server: a short text header
// with the record's name, type and fields, then the assets' bytes. One file
// per record means one ETag covers the whole record and a save replaces it
// whole; the header up front lets a metadata fetch read it alone with a
// range request.
//
//   vexo-cloud-record 1\n
//   name <record name>\n
//   type <record type>\n
//   save <32 lowercase hex digits, random per save>\n
//   integer <key> <decimal, int64>\n          one line per field,
//   text <key> <byte length> <value>\n        in key order, each key once
//   asset <key> <byte size>\n
//   end\n
//   <the assets' bytes, in the order of their lines>
//
// The save line makes every save's bytes, and so a content-derived ETag,
// new, even when the fields are unchanged. Numbers are decimal without
// leading zeros or "+"; text values are well-formed UTF-8 without control
// characters; names and keys follow CloudRecord's rules. The header is at
// most kMaxHeaderBytes. Readers refuse anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/CloudRecord.h"

namespace vexo {

class CloudRecordFormat {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr std::string_view kMagic = "vexo-cloud-record 1\n";

  struct Header {
    // Name, type and the integer and text fields; no asset fields, no tag.
    CloudRecord record;
    // The asset fields' keys and sizes, in the order their bytes follow.
    std::vector<std::pair<std::string, std::uint64_t>> assets;
    std::string saveId;
    // Bytes from the start to the first asset byte.
    std::size_t size = 0;
    // size + the assets' sizes: the length of the whole record.
    std::uint64_t totalSize = 0;
  };

  // The whole record: `assets` holds the bytes of each asset field by key
  // (the CloudAsset paths are not read here). Throws CloudError
  // kInvalidArguments when the record fails CloudRecord::validateForSave,
  // an asset field has no bytes in `assets`, `saveId` is not 32 lowercase
  // hex digits, or the header would pass kMaxHeaderBytes. Thread-safe.
  static std::string encode(const CloudRecord& record,
                            const std::map<std::string, std::string, std::less<>>& assets,
                            std::string_view saveId);

  // Reads the header at the start of `bytes`, which may hold the whole
  // record, the header alone or anything in between. Throws CloudError
  // kInternalError when the header is damaged (reason kDamagedRecord) or
  // written by a newer version (kNewerRecordFormat), and
  // kServerRecordChanged (kRecordChanged) when the bytes end inside it
  // before kMaxHeaderBytes: a server that writes files in place serves a
  // record so while another device saves it. Thread-safe.
  static Header parseHeader(std::string_view bytes);

  // A new save id: 32 random lowercase hex digits.
  static std::string newSaveId();
};

}  // namespace vexo
