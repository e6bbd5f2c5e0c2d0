// A small Secret Service client of the test kit's own (sd-bus, "plain"
// session), to see what a store wrote without going through libsecret.
#pragma once

#include <map>
#include <string>
#include <vector>

struct sd_bus;

namespace vexo::test {

// Talks to org.freedesktop.secrets on the bus of DBUS_SESSION_BUS_ADDRESS.
// Every failure throws std::runtime_error naming the call and the D-Bus
// error. One thread at a time.
class SecretServiceClient {
 public:
  using Attributes = std::map<std::string, std::string>;

  SecretServiceClient();
  ~SecretServiceClient();
  SecretServiceClient(const SecretServiceClient&) = delete;
  SecretServiceClient& operator=(const SecretServiceClient&) = delete;

  // The object paths of the items whose attributes include `attributes`,
  // unlocked ones first.
  std::vector<std::string> search(const Attributes& attributes);
  std::string secret(const std::string& item);
  std::string label(const std::string& item);
  Attributes attributes(const std::string& item);
  // The collection the alias "default" names; "/" when there is none.
  std::string defaultCollection();
  std::vector<std::string> collections();
  bool locked(const std::string& collection);
  // Locks a collection or an item (locking needs no prompt).
  void lock(const std::string& object);
  // Adds an item to `collection` (unlocked) and returns its path.
  std::string createItem(const std::string& collection, const std::string& label,
                         const Attributes& attributes, const std::string& secret);

 private:
  const std::string& session();

  sd_bus* bus_ = nullptr;
  std::string session_;
};

}  // namespace vexo::test
