#include "kit/SecretServiceClient.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vexo::test {
namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollection = "org.freedesktop.Secret.Collection";
constexpr const char* kItem = "org.freedesktop.Secret.Item";

struct Error {
  ~Error() { sd_bus_error_free(&error); }
  sd_bus_error error = SD_BUS_ERROR_NULL;
};

struct OwnedMessage {
  ~OwnedMessage() { sd_bus_message_unref(message); }
  sd_bus_message* message = nullptr;
};

void check(int r, const std::string& what, const Error* error = nullptr) {
  if (r >= 0) return;
  std::string detail = error != nullptr && error->error.message != nullptr
                           ? error->error.message
                           : std::strerror(-r);
  throw std::runtime_error(what + ": " + detail);
}

std::vector<std::string> readPaths(sd_bus_message* m) {
  check(sd_bus_message_enter_container(m, 'a', "o"), "reading ao");
  std::vector<std::string> paths;
  const char* path = nullptr;
  int r;
  while ((r = sd_bus_message_read(m, "o", &path)) > 0) paths.emplace_back(path);
  check(r, "reading o");
  check(sd_bus_message_exit_container(m), "reading ao");
  return paths;
}

void appendAttributes(sd_bus_message* m, const SecretServiceClient::Attributes& attributes) {
  check(sd_bus_message_open_container(m, 'a', "{ss}"), "writing a{ss}");
  for (const auto& [key, value] : attributes) {
    check(sd_bus_message_append(m, "{ss}", key.c_str(), value.c_str()), "writing {ss}");
  }
  check(sd_bus_message_close_container(m), "writing a{ss}");
}

SecretServiceClient::Attributes readAttributes(sd_bus_message* m) {
  SecretServiceClient::Attributes attributes;
  check(sd_bus_message_enter_container(m, 'a', "{ss}"), "reading a{ss}");
  int r;
  while ((r = sd_bus_message_enter_container(m, 'e', "ss")) > 0) {
    const char* key = nullptr;
    const char* value = nullptr;
    check(sd_bus_message_read(m, "ss", &key, &value), "reading {ss}");
    attributes.emplace(key, value);
    check(sd_bus_message_exit_container(m), "reading {ss}");
  }
  check(r, "reading {ss}");
  check(sd_bus_message_exit_container(m), "reading a{ss}");
  return attributes;
}

}  // namespace

SecretServiceClient::SecretServiceClient() {
  check(sd_bus_open_user(&bus_), "connecting to the session bus");
}

SecretServiceClient::~SecretServiceClient() { sd_bus_flush_close_unref(bus_); }

const std::string& SecretServiceClient::session() {
  if (!session_.empty()) return session_;
  Error error;
  OwnedMessage reply;
  check(sd_bus_call_method(bus_, kName, kServicePath, kServiceInterface, "OpenSession", &error.error,
                           &reply.message, "sv", "plain", "s", ""),
        "OpenSession", &error);
  check(sd_bus_message_skip(reply.message, "v"), "OpenSession reply");
  const char* path = nullptr;
  check(sd_bus_message_read(reply.message, "o", &path), "OpenSession reply");
  session_ = path;
  return session_;
}

std::vector<std::string> SecretServiceClient::search(const Attributes& attributes) {
  OwnedMessage call;
  check(sd_bus_message_new_method_call(bus_, &call.message, kName, kServicePath, kServiceInterface,
                                       "SearchItems"),
        "SearchItems");
  appendAttributes(call.message, attributes);
  Error error;
  OwnedMessage reply;
  check(sd_bus_call(bus_, call.message, 0, &error.error, &reply.message), "SearchItems", &error);
  std::vector<std::string> items = readPaths(reply.message);
  for (auto& path : readPaths(reply.message)) items.push_back(std::move(path));
  return items;
}

std::string SecretServiceClient::secret(const std::string& item) {
  const std::string& sessionPath = session();
  Error error;
  OwnedMessage reply;
  check(sd_bus_call_method(bus_, kName, item.c_str(), kItem, "GetSecret", &error.error,
                           &reply.message, "o", sessionPath.c_str()),
        "GetSecret", &error);
  check(sd_bus_message_enter_container(reply.message, 'r', "oayays"), "GetSecret reply");
  check(sd_bus_message_skip(reply.message, "oay"), "GetSecret reply");
  const void* bytes = nullptr;
  size_t size = 0;
  check(sd_bus_message_read_array(reply.message, 'y', &bytes, &size), "GetSecret reply");
  return std::string(static_cast<const char*>(bytes), size);
}

std::string SecretServiceClient::label(const std::string& item) {
  Error error;
  char* text = nullptr;
  check(sd_bus_get_property_string(bus_, kName, item.c_str(), kItem, "Label", &error.error, &text),
        "Label", &error);
  std::string label(text);
  std::free(text);
  return label;
}

SecretServiceClient::Attributes SecretServiceClient::attributes(const std::string& item) {
  Error error;
  OwnedMessage reply;
  check(sd_bus_get_property(bus_, kName, item.c_str(), kItem, "Attributes", &error.error,
                            &reply.message, "a{ss}"),
        "Attributes", &error);
  return readAttributes(reply.message);
}

std::string SecretServiceClient::defaultCollection() {
  Error error;
  OwnedMessage reply;
  check(sd_bus_call_method(bus_, kName, kServicePath, kServiceInterface, "ReadAlias", &error.error,
                           &reply.message, "s", "default"),
        "ReadAlias", &error);
  const char* path = nullptr;
  check(sd_bus_message_read(reply.message, "o", &path), "ReadAlias reply");
  return path;
}

std::vector<std::string> SecretServiceClient::collections() {
  Error error;
  OwnedMessage reply;
  check(sd_bus_get_property(bus_, kName, kServicePath, kServiceInterface, "Collections", &error.error,
                            &reply.message, "ao"),
        "Collections", &error);
  return readPaths(reply.message);
}

bool SecretServiceClient::locked(const std::string& collection) {
  Error error;
  int value = 0;
  check(sd_bus_get_property_trivial(bus_, kName, collection.c_str(), kCollection, "Locked",
                                    &error.error, 'b', &value),
        "Locked", &error);
  return value != 0;
}

void SecretServiceClient::lock(const std::string& object) {
  OwnedMessage call;
  check(sd_bus_message_new_method_call(bus_, &call.message, kName, kServicePath, kServiceInterface, "Lock"),
        "Lock");
  check(sd_bus_message_append(call.message, "ao", 1, object.c_str()), "Lock");
  Error error;
  OwnedMessage reply;
  check(sd_bus_call(bus_, call.message, 0, &error.error, &reply.message), "Lock", &error);
}

std::string SecretServiceClient::createItem(const std::string& collection,
                                            const std::string& label,
                                            const Attributes& attributes,
                                            const std::string& secret) {
  const std::string& sessionPath = session();
  OwnedMessage call;
  check(sd_bus_message_new_method_call(bus_, &call.message, kName, collection.c_str(), kCollection,
                                       "CreateItem"),
        "CreateItem");
  sd_bus_message* m = call.message;
  check(sd_bus_message_open_container(m, 'a', "{sv}"), "CreateItem");
  check(sd_bus_message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", label.c_str()),
        "CreateItem");
  check(sd_bus_message_open_container(m, 'e', "sv"), "CreateItem");
  check(sd_bus_message_append(m, "s", "org.freedesktop.Secret.Item.Attributes"), "CreateItem");
  check(sd_bus_message_open_container(m, 'v', "a{ss}"), "CreateItem");
  appendAttributes(m, attributes);
  check(sd_bus_message_close_container(m), "CreateItem");
  check(sd_bus_message_close_container(m), "CreateItem");
  check(sd_bus_message_close_container(m), "CreateItem");
  check(sd_bus_message_open_container(m, 'r', "oayays"), "CreateItem");
  check(sd_bus_message_append(m, "o", sessionPath.c_str()), "CreateItem");
  check(sd_bus_message_append_array(m, 'y', "", 0), "CreateItem");
  check(sd_bus_message_append_array(m, 'y', secret.data(), secret.size()), "CreateItem");
  check(sd_bus_message_append(m, "s", "text/plain"), "CreateItem");
  check(sd_bus_message_close_container(m), "CreateItem");
  check(sd_bus_message_append(m, "b", 0), "CreateItem");
  Error error;
  OwnedMessage reply;
  check(sd_bus_call(bus_, m, 0, &error.error, &reply.message), "CreateItem", &error);
  const char* item = nullptr;
  const char* prompt = nullptr;
  check(sd_bus_message_read(reply.message, "oo", &item, &prompt), "CreateItem reply");
  if (std::string(prompt) != "/") throw std::runtime_error("CreateItem asked for a prompt");
  return item;
}

}  // namespace vexo::test
