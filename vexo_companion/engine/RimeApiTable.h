// librime's function table as later releases lay it out. The installed
// librime (1.8.5) ends its table at delete_candidate_on_current_page; newer
// releases append the members below in this order. The table's data_size
// says how far a given library fills it, so a member past that point must be
// tested with rimeApiHas before it is read.
#pragma once

#include <rime_api.h>

#include <cstddef>

namespace vexo {

// A text handed out by librime without a copy (not NUL-terminated).
struct RimeApiStringSlice {
  const char* str;
  std::size_t length;
};

struct RimeApiTable {
  RimeApi base;  // the members every supported librime provides

  RimeApiStringSlice (*get_state_label_abbreviated)(RimeSessionId session_id,
                                                    const char* option_name,
                                                    Bool state, Bool abbreviated);
  Bool (*set_input)(RimeSessionId session_id, const char* input);
  void (*get_shared_data_dir_s)(char* dir, std::size_t buffer_size);
  void (*get_user_data_dir_s)(char* dir, std::size_t buffer_size);
  void (*get_prebuilt_data_dir_s)(char* dir, std::size_t buffer_size);
  void (*get_staging_dir_s)(char* dir, std::size_t buffer_size);
  void (*get_sync_dir_s)(char* dir, std::size_t buffer_size);
  Bool (*highlight_candidate)(RimeSessionId session_id, std::size_t index);
  Bool (*highlight_candidate_on_current_page)(RimeSessionId session_id,
                                              std::size_t index);
  Bool (*change_page)(RimeSessionId session_id, Bool backward);
};

// The later members follow the installed table without a gap, as they do in
// the later releases' single struct.
static_assert(offsetof(RimeApiTable, get_state_label_abbreviated) == sizeof(RimeApi));
static_assert(offsetof(RimeApiTable, set_input) == sizeof(RimeApi) + sizeof(void*));
static_assert(offsetof(RimeApiTable, change_page) == sizeof(RimeApi) + 9 * sizeof(void*));
static_assert(sizeof(RimeApiTable) == sizeof(RimeApi) + 10 * sizeof(void*));

// data_size as a table that fills every member above declares it.
inline constexpr int kRimeApiTableFullDataSize =
    static_cast<int>(sizeof(RimeApiTable) - sizeof(int));
// data_size of a librime 1.8.5 table.
inline constexpr int kRimeApi185DataSize = static_cast<int>(sizeof(RimeApi) - sizeof(int));

// True when `table` declares a data size that covers the whole member and
// the member is set. Reads nothing past the declared size.
template <typename Member>
bool rimeApiHas(const RimeApiTable& table, Member RimeApiTable::*member) {
  const auto* start = reinterpret_cast<const char*>(&table);
  const auto* field = reinterpret_cast<const char*>(&(table.*member));
  const std::size_t end = static_cast<std::size_t>(field - start) + sizeof(Member);
  if (table.base.data_size < 0 ||
      sizeof(int) + static_cast<std::size_t>(table.base.data_size) < end) {
    return false;
  }
  return table.*member != nullptr;
}

// The table of the librime this process links (rime_get_api), viewed
// through the longer layout. Never null; lives for the whole process.
RimeApiTable* systemRimeApiTable();

}  // namespace vexo
