#include "platform/x11/X11DisplayCapture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/res.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

namespace vexo {
namespace {

using x11::Reply;

[[noreturn]] void failCapture(xcb_connection_t* connection, const char* what) {
  x11::checkConnection(connection);
  throw DisplayError(DisplayError::Kind::captureFailed, what);
}

// One colour channel of a pixel value, widened or narrowed to 8 bits.
struct Channel {
  std::uint32_t mask;
  int shift;
  int bits;

  explicit Channel(std::uint32_t m)
      : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}

  unsigned of(std::uint32_t pixel) const {
    const std::uint32_t value = (pixel & mask) >> shift;
    if (bits >= 8) return value >> (bits - 8);
    return bits == 0 ? 0 : value * 255 / ((1u << bits) - 1);
  }
};

// Rec. 601 luma with weights summing to 256, so a grey pixel keeps its
// value exactly.
inline std::uint8_t luma(unsigned red, unsigned green, unsigned blue) {
  return static_cast<std::uint8_t>((77 * red + 150 * green + 29 * blue + 128) >> 8);
}

std::uint32_t readPixel(const std::uint8_t* at, int bytes, bool lsbFirst) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    const int shift = lsbFirst ? 8 * i : 8 * (bytes - 1 - i);
    value |= static_cast<std::uint32_t>(at[i]) << shift;
  }
  return value;
}

}  // namespace

X11DisplayCapture::X11DisplayCapture(const CaptureFilter& filter, int width, int height)
    : server_(x11::connect()),
      excluded_(filter.excludedProcesses.begin(), filter.excludedProcesses.end()),
      excludedClasses_(filter.excludedClasses.begin(), filter.excludedClasses.end()),
      width_(std::max(width, 1)),
      height_(std::max(height, 1)) {
  xcb_connection_t* connection = server_.get();
  const PixelRect screen{0, 0, server_.screen->width_in_pixels, server_.screen->height_in_pixels};
  area_ = filter.display.frame.intersection(screen);
  if (area_.empty()) failCapture(connection, "the display lies outside the screen");
  readFormat();
  const std::size_t bits = static_cast<std::size_t>(area_.width) * static_cast<std::size_t>(format_.bitsPerPixel);
  const std::size_t pad = static_cast<std::size_t>(format_.scanlinePad);
  stride_ = (bits + pad - 1) / pad * pad / 8;

  constexpr const char kPidAtom[] = "_NET_WM_PID";
  Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, /*only_if_exists=*/1, sizeof kPidAtom - 1, kPidAtom), nullptr));
  if (atom) netWmPid_ = atom->atom;
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection, &xcb_res_id);
  if (res != nullptr && res->present) {
    Reply<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(connection, xcb_res_query_version(connection, 1, 2), nullptr));
    hasClientPids_ = version && (version->server_major > 1 || version->server_minor >= 2);
  }
  attachSharedMemory();
  x11::checkConnection(connection);
}

X11DisplayCapture::~X11DisplayCapture() { detachSharedMemory(); }

void X11DisplayCapture::readFormat() {
  const xcb_setup_t* setup = xcb_get_setup(server_.get());
  const int depth = server_.screen->root_depth;
  bool found = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth != depth) continue;
    format_.bitsPerPixel = it.data->bits_per_pixel;
    format_.scanlinePad = it.data->scanline_pad;
    found = true;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(server_.screen); d.rem > 0 && !visual; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == server_.screen->root_visual) visual = v.data;
    }
  }
  const int bpp = format_.bitsPerPixel;
  if (!found || visual == nullptr || (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) ||
      (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
    failCapture(server_.get(), "the screen's pixel format is not supported");
  }
  format_.lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  format_.masks[0] = visual->red_mask;
  format_.masks[1] = visual->green_mask;
  format_.masks[2] = visual->blue_mask;
}

void X11DisplayCapture::attachSharedMemory() {
  xcb_connection_t* connection = server_.get();
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
  if (shm == nullptr || !shm->present) return;
  const std::size_t size = stride_ * static_cast<std::size_t>(area_.height);
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return;
  void* data = ::shmat(id, nullptr, 0);
  if (data == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return;
  }
  const xcb_shm_seg_t segment = xcb_generate_id(connection);
  Reply<xcb_generic_error_t> error(
      xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, static_cast<std::uint32_t>(id),
                                                           /*read_only=*/0)));
  // Marked for removal at once: the segment goes when both sides detach,
  // also when this process dies.
  ::shmctl(id, IPC_RMID, nullptr);
  if (error) {
    // A server in another IPC namespace (a container) cannot attach it:
    // the pixels then come through the socket.
    ::shmdt(data);
    return;
  }
  segment_ = segment;
  shmData_ = static_cast<std::uint8_t*>(data);
}

void X11DisplayCapture::detachSharedMemory() {
  if (shmData_ == nullptr) return;
  xcb_shm_detach(server_.get(), segment_);
  xcb_flush(server_.get());
  ::shmdt(shmData_);
  shmData_ = nullptr;
}

X11DisplayCapture::PixelsCookie X11DisplayCapture::requestPixels() {
  xcb_connection_t* connection = server_.get();
  const xcb_window_t root = server_.root();
  const auto x = static_cast<std::int16_t>(area_.x);
  const auto y = static_cast<std::int16_t>(area_.y);
  const auto w = static_cast<std::uint16_t>(area_.width);
  const auto h = static_cast<std::uint16_t>(area_.height);
  PixelsCookie cookie;
  if (shmData_ != nullptr) {
    cookie.shared = xcb_shm_get_image(connection, root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
  } else {
    cookie.plain = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, w, h, ~0u);
  }
  return cookie;
}

X11DisplayCapture::Pixels X11DisplayCapture::receivePixels(const PixelsCookie& cookie) {
  xcb_connection_t* connection = server_.get();
  const std::size_t size = stride_ * static_cast<std::size_t>(area_.height);
  if (shmData_ != nullptr) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(connection, cookie.shared, &error));
    std::free(error);
    if (!reply || reply->size < size) failCapture(connection, "the server did not hand over the screen's pixels");
    return Pixels{shmData_, stride_, nullptr};
  }
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(connection, cookie.plain, &error));
  std::free(error);
  if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < size) {
    failCapture(connection, "the server did not hand over the screen's pixels");
  }
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  return Pixels{data, stride_, Reply<void>(reply.release())};
}

GreyImage X11DisplayCapture::toGrey(const Pixels& pixels) const {
  const int sourceWidth = area_.width;
  const int sourceHeight = area_.height;
  const int bytes = format_.bitsPerPixel / 8;
  const bool common = format_.bitsPerPixel == 32 && format_.lsbFirst && format_.masks[0] == 0xff0000 &&
                      format_.masks[1] == 0xff00 && format_.masks[2] == 0xff;
  const Channel red(format_.masks[0]), green(format_.masks[1]), blue(format_.masks[2]);
  auto convertRow = [&](int y, std::uint8_t* out) {
    const std::uint8_t* in = pixels.data + static_cast<std::size_t>(y) * pixels.stride;
    if (common) {
      // Bytes blue, green, red, unused.
      for (int x = 0; x < sourceWidth; ++x, in += 4) out[x] = luma(in[2], in[1], in[0]);
      return;
    }
    for (int x = 0; x < sourceWidth; ++x, in += bytes) {
      const std::uint32_t value = readPixel(in, bytes, format_.lsbFirst);
      out[x] = luma(red.of(value), green.of(value), blue.of(value));
    }
  };

  GreyImage image(width_, height_);
  if (width_ == sourceWidth && height_ == sourceHeight) {
    for (int y = 0; y < sourceHeight; ++y) convertRow(y, image.row(y));
    return image;
  }
  // Another size: each output pixel is the mean of the source pixels it
  // covers (at least one).
  auto span = [](int index, int from, int to) {
    const int begin = static_cast<int>(static_cast<std::int64_t>(index) * from / to);
    const int end = static_cast<int>(static_cast<std::int64_t>(index + 1) * from / to);
    return std::pair{begin, std::max(end, begin + 1)};
  };
  std::vector<std::pair<int, int>> columns(static_cast<std::size_t>(width_));
  for (int x = 0; x < width_; ++x) columns[static_cast<std::size_t>(x)] = span(x, sourceWidth, width_);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(sourceWidth));
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(width_));
  for (int y = 0; y < height_; ++y) {
    const auto [top, bottom] = span(y, sourceHeight, height_);
    std::fill(sums.begin(), sums.end(), 0u);
    for (int sy = top; sy < bottom; ++sy) {
      convertRow(sy, row.data());
      for (int x = 0; x < width_; ++x) {
        const auto [left, right] = columns[static_cast<std::size_t>(x)];
        for (int sx = left; sx < right; ++sx) sums[static_cast<std::size_t>(x)] += row[static_cast<std::size_t>(sx)];
      }
    }
    std::uint8_t* out = image.row(y);
    for (int x = 0; x < width_; ++x) {
      const auto [left, right] = columns[static_cast<std::size_t>(x)];
      const auto count = static_cast<std::uint32_t>((right - left) * (bottom - top));
      out[x] = static_cast<std::uint8_t>((sums[static_cast<std::size_t>(x)] + count / 2) / count);
    }
  }
  return image;
}

namespace {

// What windows say of themselves, asked in batches: every request of a
// batch is sent before any answer is read, so a batch costs one round trip
// however many windows it asks about.
class Identities {
 public:
  Identities(xcb_connection_t* connection, xcb_atom_t netWmPid, const std::unordered_set<pid_t>& excluded,
             const std::unordered_set<std::string>& excludedClasses)
      : connection_(connection),
        netWmPid_(netWmPid),
        excluded_(excluded),
        excludedClasses_(excludedClasses),
        resourceMask_(xcb_get_setup(connection)->resource_id_mask) {}

  bool known(xcb_window_t window) const { return byProperty_.contains(window); }

  // Asks for `window`'s _NET_WM_PID and WM_CLASS (once per window); the
  // answers are read by read().
  void ask(xcb_window_t window) {
    if (known(window) || pending_.contains(window)) return;
    Asked asked{window, {}, {}};
    if (!excluded_.empty() && netWmPid_ != XCB_ATOM_NONE) {
      asked.pid = xcb_get_property(connection_, 0, window, netWmPid_, XCB_ATOM_CARDINAL, 0, 1);
    }
    if (!excludedClasses_.empty()) {
      asked.wmClass = xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                       x11::kClassWords);
    }
    pending_.insert(window);
    asked_.push_back(asked);
  }

  // Reads every answer asked for so far.
  void read() {
    for (const Asked& asked : asked_) {
      bool excluded = false;
      if (asked.pid.sequence != 0) {
        Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(connection_, asked.pid, nullptr));
        const std::optional<std::uint32_t> pid = x11::cardinal(property.get());
        excluded = pid && excluded_.contains(static_cast<pid_t>(*pid));
      }
      if (asked.wmClass.sequence != 0) {
        Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(connection_, asked.wmClass, nullptr));
        const std::optional<std::string> name = x11::className(property.get());
        if (name && excludedClasses_.contains(*name)) {
          excluded = true;
          classOwners_.insert(asked.window & ~resourceMask_);
        }
      }
      byProperty_[asked.window] = excluded;
    }
    asked_.clear();
    pending_.clear();
  }

  // The clients' pids by the base of their resource ids (X-Resource).
  void setClientPids(std::unordered_map<std::uint32_t, pid_t> pids) { clientPids_ = std::move(pids); }

  // Whether `window` is to be left out by itself: its pid property, its
  // class or the process of the client that made it.
  bool excluded(xcb_window_t window) const {
    if (const auto owner = clientPids_.find(window & ~resourceMask_); owner != clientPids_.end()) {
      if (excluded_.contains(owner->second)) return true;
    }
    const auto found = byProperty_.find(window);
    return found != byProperty_.end() && found->second;
  }

  // Whether `window` was made by a client that made a window of an excluded
  // class: a program's windows without the class (a popup made before it is
  // set, a shadow) go with the one that has it. The root's owner (the
  // server) owns no program's windows.
  bool ownedByExcludedClass(xcb_window_t window, xcb_window_t root) const {
    const std::uint32_t owner = window & ~resourceMask_;
    return owner != (root & ~resourceMask_) && classOwners_.contains(owner);
  }

 private:
  struct Asked {
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_get_property_cookie_t pid{};
    xcb_get_property_cookie_t wmClass{};
  };

  xcb_connection_t* connection_;
  xcb_atom_t netWmPid_;
  const std::unordered_set<pid_t>& excluded_;
  const std::unordered_set<std::string>& excludedClasses_;
  std::uint32_t resourceMask_;
  std::vector<Asked> asked_;
  std::unordered_set<xcb_window_t> pending_;
  std::unordered_map<xcb_window_t, bool> byProperty_;
  std::unordered_set<std::uint32_t> classOwners_;
  std::unordered_map<std::uint32_t, pid_t> clientPids_;
};

std::vector<xcb_window_t> childrenOf(const xcb_query_tree_reply_t* tree) {
  if (tree == nullptr) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree);
  return {children, children + xcb_query_tree_children_length(tree)};
}

}  // namespace

Frame X11DisplayCapture::capture() {
  xcb_connection_t* connection = server_.get();
  x11::checkConnection(connection);
  const xcb_window_t root = server_.root();
  std::vector<PixelRect> areas;
  Pixels pixels;
  if (excluded_.empty() && excludedClasses_.empty()) {
    // Nothing to paint out: one request, atomic by itself.
    pixels = receivePixels(requestPixels());
  } else {
    Identities identities(connection, netWmPid_, excluded_, excludedClasses_);
    // Before the grab: what the windows on the screen now say of
    // themselves, which does not change from one moment to the next. The
    // grab then needs only the requests that must see one state of the
    // screen, and asks about windows that came meanwhile.
    {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
      std::vector<xcb_query_tree_cookie_t> frames;
      for (xcb_window_t top : childrenOf(tree.get())) {
        identities.ask(top);
        frames.push_back(xcb_query_tree(connection, top));
      }
      identities.read();
      for (xcb_query_tree_cookie_t frame : frames) {
        Reply<xcb_query_tree_reply_t> children(xcb_query_tree_reply(connection, frame, nullptr));
        for (xcb_window_t child : childrenOf(children.get())) identities.ask(child);
      }
      identities.read();
    }

    // While the server is held no other client's request runs, so a window
    // of the input method that appears or moves after the listing cannot
    // reach the pixels read with it. Held for two round trips: the window
    // list, then every window's place with the pixels (a third only for a
    // window framed since the asking above).
    xcb_grab_server(connection);
    struct Release {
      xcb_connection_t* connection;
      ~Release() {
        xcb_ungrab_server(connection);
        xcb_flush(connection);
      }
    } release{connection};
    xcb_res_query_client_ids_cookie_t clientsCookie{};
    const xcb_res_client_id_spec_t allClients{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    if (!excluded_.empty() && hasClientPids_) clientsCookie = xcb_res_query_client_ids(connection, 1, &allClients);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (betweenListingAndReading_) betweenListingAndReading_();

    // Top-level windows, bottom to top.
    struct TopLevel {
      xcb_window_t window = XCB_WINDOW_NONE;
      xcb_get_window_attributes_cookie_t attributes{};
      xcb_get_geometry_cookie_t geometry{};
      xcb_query_tree_cookie_t children{};
      bool viewable = false;
      PixelRect rect;
      std::vector<xcb_window_t> clients;
    };
    std::vector<TopLevel> tops;
    for (xcb_window_t window : childrenOf(tree.get())) {
      TopLevel& top = tops.emplace_back();
      top.window = window;
      top.attributes = xcb_get_window_attributes(connection, window);
      top.geometry = xcb_get_geometry(connection, window);
      top.children = xcb_query_tree(connection, window);
      identities.ask(window);
    }
    const PixelsCookie pixelsCookie = requestPixels();
    if (clientsCookie.sequence != 0) {
      std::unordered_map<std::uint32_t, pid_t> clientPids;
      Reply<xcb_res_query_client_ids_reply_t> clients(
          xcb_res_query_client_ids_reply(connection, clientsCookie, nullptr));
      if (clients) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(clients.get()); it.rem > 0;
             xcb_res_client_id_value_next(&it)) {
          if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || it.data->length < 4) continue;
          clientPids[it.data->spec.client] = static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
        }
      }
      identities.setClientPids(std::move(clientPids));
    }
    for (TopLevel& top : tops) {
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(connection, top.attributes, nullptr));
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, top.geometry, nullptr));
      Reply<xcb_query_tree_reply_t> children(xcb_query_tree_reply(connection, top.children, nullptr));
      if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      top.viewable = true;
      const int border = 2 * geometry->border_width;
      top.rect = {geometry->x, geometry->y, geometry->width + border, geometry->height + border};
      top.clients = childrenOf(children.get());
    }
    identities.read();
    pixels = receivePixels(pixelsCookie);
    // A window manager's frame belongs to the window manager; the
    // program's own window is one of the frame's children. One framed
    // since the asking above is asked about now.
    for (const TopLevel& top : tops) {
      if (!top.viewable || identities.excluded(top.window)) continue;
      for (xcb_window_t client : top.clients) identities.ask(client);
    }
    identities.read();
    x11::checkConnection(connection);

    std::vector<bool> excluded(tops.size(), false);
    for (std::size_t i = 0; i < tops.size(); ++i) {
      const TopLevel& top = tops[i];
      if (!top.viewable) continue;
      const auto leftOut = [&](xcb_window_t window) {
        return identities.excluded(window) || identities.ownedByExcludedClass(window, root);
      };
      excluded[i] = leftOut(top.window) || std::any_of(top.clients.begin(), top.clients.end(), leftOut);
    }
    for (std::size_t i = 0; i < tops.size(); ++i) {
      if (!excluded[i]) continue;
      std::vector<PixelRect> covers;
      for (std::size_t j = i + 1; j < tops.size(); ++j) {
        if (tops[j].viewable) covers.push_back(tops[j].rect);
      }
      for (const PixelRect& part : uncoveredParts(tops[i].rect.intersection(area_), covers)) areas.push_back(part);
    }
  }
  // The server writes the shared segment only when asked: the pixels stay
  // as read.
  GreyImage image = toGrey(pixels);
  paintOut(image, areas);
  if (hasPrevious_ && image == previous_) return Frame{Frame::Status::idle, {}};
  previous_ = image;
  hasPrevious_ = true;
  return Frame{Frame::Status::complete, std::move(image)};
}

void X11DisplayCapture::paintOut(GreyImage& image, const std::vector<PixelRect>& areas) const {
  // Root coordinates to image pixels, widened to whole pixels.
  auto scale = [](int value, int from, int to, bool up) {
    const std::int64_t scaled = static_cast<std::int64_t>(value) * to;
    return static_cast<int>(up ? (scaled + from - 1) / from : scaled / from);
  };
  for (const PixelRect& area : areas) {
    const int left = scale(area.x - area_.x, area_.width, width_, false);
    const int top = scale(area.y - area_.y, area_.height, height_, false);
    const int right = std::min(width_, scale(area.x + area.width - area_.x, area_.width, width_, true));
    const int bottom = std::min(height_, scale(area.y + area.height - area_.y, area_.height, height_, true));
    for (int y = std::max(top, 0); y < bottom; ++y) {
      std::uint8_t* row = image.row(y);
      std::fill(row + std::max(left, 0), row + std::max(right, std::max(left, 0)), std::uint8_t{255});
    }
  }
}

}  // namespace vexo
