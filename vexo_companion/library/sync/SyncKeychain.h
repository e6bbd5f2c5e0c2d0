// Where the sync server's key is kept: one secret in the desktop's keyring.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/SecretStore.h"

namespace vexo {

class SyncKeychain {
 public:
  SyncKeychain() = delete;

  // The key's item: service the main bundle's identifier ("VexoCompanion"
  // when it has none or an empty one), account "sync". Reads BundleInfo at
  // each call. Any thread.
  static SecretQuery query();

  // The stored key through SecretStore::standard(), or nullopt when there is
  // none or the keyring cannot give it (see SecretStore::read). Blocks the
  // calling thread while the keyring answers; any thread.
  static std::optional<std::string> read(const SecretQuery& query);

  // What SecretStore::standard() found for `query`: the key, no item, or
  // why the keyring could not say (see SecretStore::lookup). Blocks like
  // read().
  static SecretStore::Found lookup(const SecretQuery& query);

  // Why the key could not be read, for a look-up that ended in `status`:
  // the keyring is locked, or no keyring answered (or it failed). nullopt
  // when the keyring answered: the key, or no item. Worded in the interface
  // language; any thread.
  static std::optional<std::string> unreadableMessage(SecretStore::Status status);

  // Stores `key` (an empty key too: the item then holds empty text) through
  // SecretStore::standard(); returns its status, 0 on success. The caller
  // reports a failure; nothing is stored anywhere else. Blocks like read().
  static SecretStore::Status save(std::string_view key, const SecretQuery& query);
};

}  // namespace vexo
