#include "library/package/BinaryPlistReader.h"

#include <stdexcept>

#include "library/package/PlistDecodingError.h"
#include "support/Text.h"

namespace vexo::library {
namespace {

constexpr std::string_view kBinaryPlistMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

// Per-object marks of the check: in progress (a cycle when met again),
// checked (shared objects are checked once), and, for strings, whether the
// text holds NUL, so a key's test costs nothing however often it is used.
enum : std::uint8_t { kInProgress = 1, kChecked = 2, kHoldsNul = 4 };

[[noreturn]] void malformed(std::string_view detail) {
  throw PlistDecodingError(
      "The data couldn't be read because it isn't in the correct format (" + std::string(detail) +
      ").");
}

}  // namespace

BinaryPlistReader::BinaryPlistReader(std::string_view bytes) : bytes_(bytes) {
  if (!bytes.starts_with(kBinaryPlistMagic)) malformed("not a binary property list");
  // The header, at least one object byte and the trailer.
  if (bytes.size() < kBinaryPlistMagic.size() + 1 + kTrailerSize) malformed("too short");
  const std::size_t trailer = bytes.size() - kTrailerSize;
  offsetSize_ = static_cast<std::uint8_t>(bytes[trailer + 6]);
  refSize_ = static_cast<std::uint8_t>(bytes[trailer + 7]);
  objectCount_ = readUnsigned(trailer + 8, 8);
  top_ = readUnsigned(trailer + 16, 8);
  const std::uint64_t tableOffset = readUnsigned(trailer + 24, 8);
  if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
    malformed("bad offset or reference size");
  }
  if (objectCount_ == 0 || top_ >= objectCount_) malformed("bad object count or top object");
  if (tableOffset <= kBinaryPlistMagic.size() || tableOffset > trailer) malformed("offset table out of range");
  tableOffset_ = static_cast<std::size_t>(tableOffset);
  if (objectCount_ > (trailer - tableOffset_) / offsetSize_) malformed("offset table out of range");

  std::vector<std::uint8_t> states(static_cast<std::size_t>(objectCount_), 0);
  check(top_, 1, states);
}

std::uint64_t BinaryPlistReader::readUnsigned(std::size_t at, std::size_t width) const {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes_[at + i]);
  }
  return value;
}

std::size_t BinaryPlistReader::offsetOf(Object object) const {
  const std::uint64_t offset = readUnsigned(
      tableOffset_ + static_cast<std::size_t>(object) * offsetSize_, offsetSize_);
  if (offset < kBinaryPlistMagic.size() || offset >= tableOffset_) malformed("object offset out of range");
  return static_cast<std::size_t>(offset);
}

BinaryPlistReader::Object BinaryPlistReader::reference(std::size_t at) const {
  const Object object = readUnsigned(at, refSize_);
  if (object >= objectCount_) malformed("reference to a missing object");
  return object;
}

BinaryPlistReader::Header BinaryPlistReader::header(Object object) const {
  return headerAt(offsetOf(object));
}

BinaryPlistReader::Header BinaryPlistReader::headerAt(std::size_t at) const {
  const auto marker = static_cast<std::uint8_t>(bytes_[at]);
  const std::uint8_t low = marker & 0x0F;
  std::size_t p = at + 1;
  // `p` never passes tableOffset_: `at` lies before it and every advance
  // below is checked first.
  auto need = [&](std::uint64_t n) {
    if (n > tableOffset_ - p) malformed("object runs past the object area");
  };
  switch (marker >> 4) {
    case 0x0:
      if (marker == 0x08 || marker == 0x09) return {Kind::boolean, at, marker == 0x09 ? 1u : 0u};
      malformed("null or fill object");
    case 0x1: {
      if (low > 4) malformed("bad integer width");
      const std::size_t width = std::size_t{1} << low;
      need(width);
      return {Kind::integer, p, width};
    }
    case 0x2: {
      if (low != 2 && low != 3) malformed("bad real width");
      const std::size_t width = std::size_t{1} << low;
      need(width);
      return {Kind::real, p, width};
    }
    case 0x3:
      if (marker != 0x33) malformed("bad date width");
      need(8);
      return {Kind::date, p, 8};
    case 0x4:
    case 0x5:
    case 0x6:
    case 0xA:
    case 0xD: {
      std::uint64_t count = low;
      if (low == 0x0F) {
        // The length follows as an integer object of 1, 2, 4 or 8 bytes.
        need(1);
        const auto lengthMarker = static_cast<std::uint8_t>(bytes_[p]);
        if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0x0F) > 3) malformed("bad length");
        ++p;
        const std::size_t width = std::size_t{1} << (lengthMarker & 0x0F);
        need(width);
        count = readUnsigned(p, width);
        p += width;
      }
      Kind kind = Kind::data;
      std::size_t unit = 1;
      switch (marker >> 4) {
        case 0x5: kind = Kind::string; break;
        case 0x6: kind = Kind::string; unit = 2; break;
        case 0xA: kind = Kind::array; unit = refSize_; break;
        case 0xD: kind = Kind::dictionary; unit = 2 * refSize_; break;
        default: break;
      }
      if (count > (tableOffset_ - p) / unit) malformed("object runs past the object area");
      return {kind, p, count, (marker >> 4) == 0x6};
    }
    default:
      malformed("unsupported object type");
  }
}

std::string BinaryPlistReader::text(const Header& h) const {
  std::string out;
  if (!h.utf16) {
    const std::string_view ascii = bytes_.substr(h.payload, static_cast<std::size_t>(h.count));
    for (char c : ascii) {
      if (static_cast<unsigned char>(c) >= 0x80) malformed("non-ASCII byte in an ASCII string");
    }
    return std::string(ascii);
  }
  out.reserve(static_cast<std::size_t>(h.count) * 3);
  for (std::uint64_t i = 0; i < h.count; ++i) {
    std::uint32_t unit = static_cast<std::uint32_t>(readUnsigned(h.payload + 2 * i, 2));
    if (unit >= 0xDC00 && unit <= 0xDFFF) malformed("unpaired surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == h.count) malformed("unpaired surrogate");
      const auto trail = static_cast<std::uint32_t>(readUnsigned(h.payload + 2 * ++i, 2));
      if (trail < 0xDC00 || trail > 0xDFFF) malformed("unpaired surrogate");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
    }
    text::appendUtf8(out, unit);
  }
  return out;
}

void BinaryPlistReader::check(Object object, int depth, std::vector<std::uint8_t>& states) const {
  std::uint8_t& state = states[static_cast<std::size_t>(object)];
  if (state & kChecked) return;
  if (state & kInProgress) malformed("reference cycle");
  if (depth > kMaxDepth) malformed("nested too deeply");
  state = kInProgress;
  const Header h = header(object);
  switch (h.kind) {
    case Kind::string:
      if (text(h).find('\0') != std::string::npos) state |= kHoldsNul;
      break;
    case Kind::array:
      for (std::uint64_t i = 0; i < h.count; ++i) {
        check(reference(h.payload + static_cast<std::size_t>(i) * refSize_), depth + 1, states);
      }
      break;
    case Kind::dictionary: {
      const std::size_t values = h.payload + static_cast<std::size_t>(h.count) * refSize_;
      for (std::uint64_t i = 0; i < h.count; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * refSize_;
        const Object key = reference(h.payload + at);
        check(key, depth + 1, states);
        if (header(key).kind != Kind::string) malformed("dictionary key is not a string");
        if (states[static_cast<std::size_t>(key)] & kHoldsNul) malformed("dictionary key holds NUL");
        check(reference(values + at), depth + 1, states);
      }
      break;
    }
    default:
      break;  // scalars: headerAt checked their extent
  }
  state = static_cast<std::uint8_t>((state & ~kInProgress) | kChecked);
}

BinaryPlistReader::Kind BinaryPlistReader::kind(Object object) const { return header(object).kind; }

namespace {
[[noreturn]] void wrongKind() { throw std::logic_error("binary plist object of another kind"); }
}  // namespace

bool BinaryPlistReader::boolean(Object object) const {
  const Header h = header(object);
  if (h.kind != Kind::boolean) wrongKind();
  return h.count != 0;
}

std::optional<std::int64_t> BinaryPlistReader::integer(Object object) const {
  const Header h = header(object);
  if (h.kind != Kind::integer) wrongKind();
  if (h.count < 8) return static_cast<std::int64_t>(readUnsigned(h.payload, h.count));
  if (h.count == 8) return static_cast<std::int64_t>(readUnsigned(h.payload, 8));
  // 128 bits: it fits when the high half only extends the low half's sign.
  const std::uint64_t high = readUnsigned(h.payload, 8);
  const std::uint64_t low = readUnsigned(h.payload + 8, 8);
  if (high != ((low >> 63) != 0 ? ~std::uint64_t{0} : 0)) return std::nullopt;
  return static_cast<std::int64_t>(low);
}

std::string_view BinaryPlistReader::data(Object object) const {
  const Header h = header(object);
  if (h.kind != Kind::data) wrongKind();
  return bytes_.substr(h.payload, static_cast<std::size_t>(h.count));
}

std::string BinaryPlistReader::string(Object object) const {
  const Header h = header(object);
  if (h.kind != Kind::string) wrongKind();
  return text(h);
}

bool BinaryPlistReader::equals(Object object, std::string_view utf8) const {
  const Header h = header(object);
  if (h.kind != Kind::string) wrongKind();
  if (!h.utf16) return bytes_.substr(h.payload, static_cast<std::size_t>(h.count)) == utf8;
  // Every UTF-16 unit makes at least one UTF-8 byte: a longer text cannot
  // match, so no more than utf8.size() units are ever decoded.
  return h.count <= utf8.size() && text(h) == utf8;
}

std::vector<std::pair<BinaryPlistReader::Object, BinaryPlistReader::Object>>
BinaryPlistReader::entries(Object dictionary) const {
  const Header h = header(dictionary);
  if (h.kind != Kind::dictionary) wrongKind();
  std::vector<std::pair<Object, Object>> out;
  out.reserve(static_cast<std::size_t>(h.count));
  const std::size_t values = h.payload + static_cast<std::size_t>(h.count) * refSize_;
  for (std::uint64_t i = 0; i < h.count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * refSize_;
    out.emplace_back(reference(h.payload + at), reference(values + at));
  }
  return out;
}

}  // namespace vexo::library
