#include "library/sync/LibraryCloud.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "foundation/Localization.h"
#include "platform/BundleInfo.h"
#include "platform/CloudStore.h"
#include "platform/UserDefaults.h"
#include "support/Text.h"

#ifndef VEXO_DEFAULT_CLOUD_CONTAINER
#error "VEXO_DEFAULT_CLOUD_CONTAINER must be set by the build"
#endif

namespace vexo {

namespace {

// A stored value read as the platform's defaults read a truth value: a
// number is true when not zero; a text when, past leading white space, it
// starts with Y, y, T, t or a digit 1-9 (after any sign and zeros); other
// types are false.
bool truthValue(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                              text[at] == '\r' || text[at] == '\f' || text[at] == '\v')) {
    ++at;
  }
  if (at == text.size()) return false;
  char first = text[at];
  if (first == 'Y' || first == 'y' || first == 'T' || first == 't') return true;
  if (first == '+' || first == '-') ++at;
  while (at < text.size() && text[at] == '0') ++at;
  return at < text.size() && text[at] >= '1' && text[at] <= '9';
}

std::optional<std::string> configuredAddress(const UserDefaults& defaults) {
  std::optional<std::string> address = defaults.string(LibraryCloud::kAddressKey);
  if (!address) return std::nullopt;
  std::string_view trimmed = text::trimmedWhitespace(*address);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view LibraryCloud::name(Kind kind) {
  return kind == Kind::learned ? "learned" : "wordTables";
}

std::uint64_t LibraryCloud::limit(Kind kind) {
  return kind == Kind::learned ? std::uint64_t{8388608} : std::uint64_t{268435456};
}

std::string LibraryCloud::recordName(Kind kind) {
  return "rime-" + std::string(name(kind)) + "-v1";
}

std::string LibraryCloud::attemptKey(Kind kind) { return "cloud-attempt-" + std::string(name(kind)); }

LibraryCloud::LibraryCloud(Environment environment) : environment_(std::move(environment)) {}

LibraryCloud& LibraryCloud::shared() {
  static LibraryCloud* const instance = new LibraryCloud();
  return *instance;
}

std::string LibraryCloud::containerIdentifier(const BundleInfo& info) {
  if (std::optional<std::string> value = info.string("VexoICloudContainer")) {
    std::string_view trimmed = text::trimmedWhitespace(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return VEXO_DEFAULT_CLOUD_CONTAINER;
}

const std::string& LibraryCloud::containerIdentifier() {
  static const std::string identifier = containerIdentifier(*BundleInfo::main());
  return identifier;
}

SecretQuery LibraryCloud::passwordQuery() {
  return SecretQuery{
      .service = applicationSecretService(),
      .account = "webdav",
      .label = "Vexo Companion WebDAV password",
  };
}

std::optional<std::string> LibraryCloud::passwordUnreadableMessage(SecretStore::Status status) {
  switch (status) {
    case SecretStore::kSuccess:
    case SecretStore::kItemNotFound:
      return std::nullopt;
    case SecretStore::kInteractionNotAllowed:
      return localizedString("webdavKeyringLocked",
                             "The keyring holding the WebDAV password is locked. Unlock it to sync.");
    default:
      return localizedString("webdavKeyringUnavailable",
                             "No keyring answered, so the WebDAV password cannot be read. Start your "
                             "desktop's keyring (Secret Service) to sync.");
  }
}

void LibraryCloud::userStartedSync() { recheckRefusedWebDavServers(); }

std::shared_ptr<UserDefaults> LibraryCloud::defaults() const {
  return environment_.defaults ? environment_.defaults : UserDefaults::standard();
}

bool LibraryCloud::hasCloudKitEntitlements() const {
  return environment_.store != nullptr || configuredAddress(*defaults()).has_value();
}

bool LibraryCloud::isEnabled() const {
  std::optional<nlohmann::json> value = defaults()->value(kEnabledKey);
  return !value || truthValue(*value);
}

std::shared_ptr<CloudStore> LibraryCloud::store() const {
  if (environment_.store) return environment_.store;
  const std::shared_ptr<UserDefaults> settings = defaults();
  std::optional<std::string> address = configuredAddress(*settings);
  if (!address) {
    throw CloudError(CloudError::kMissingEntitlement, "No WebDAV address is configured.");
  }
  // A keyring that cannot answer is not an empty password: signing in
  // with one would only earn the server's refusal, and the user would be
  // told to check a password that is right.
  SecretStore::Found password = SecretStore::standard()->lookup(passwordQuery());
  if (std::optional<std::string> why = passwordUnreadableMessage(password.status)) throw AppError(*why);
  return makeWebDavCloudStore(WebDavConfiguration{
      .address = *address,
      .user = settings->string(kUserKey).value_or(std::string()),
      .password = std::move(password.secret),
      .container = containerIdentifier(),
      .temporaryFolder = {},
      .stateFolder = {},
  });
}

std::set<std::string> LibraryCloud::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool LibraryCloud::claim(const std::string& runKey) {
  std::lock_guard lock(mutex_);
  return active_.insert(runKey).second;
}

void LibraryCloud::release(const std::string& runKey) {
  std::lock_guard lock(mutex_);
  active_.erase(runKey);
}

std::optional<CloudRecord> LibraryCloud::fetch(std::string_view recordName, bool metadataOnly,
                                               std::stop_token stop, std::uint64_t assetLimit) {
  if (stop.stop_requested()) throw Cancelled();
  return store()->fetch(recordName, metadataOnly, assetLimit, stop);
}

}  // namespace vexo
