#include "kit/XClientConnection.h"

#include <xcb/res.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/x11/X11Connection.h"

namespace vexo::test {

XClientConnection connectToTestDisplay() {
  int screenNumber = 0;
  xcb_connection_t* connection = x11::connectExclusively(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    throw std::runtime_error("cannot connect to the X server");
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  return {connection, screens.data};
}

int connectedClients() {
  const XClientConnection client = connectToTestDisplay();
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owned(client.connection, xcb_disconnect);
  std::unique_ptr<xcb_res_query_clients_reply_t, void (*)(void*)> reply(
      xcb_res_query_clients_reply(client.connection, xcb_res_query_clients(client.connection), nullptr), std::free);
  if (!reply) throw std::runtime_error("the X server did not list its clients");
  return static_cast<int>(reply->num_clients);
}

}  // namespace vexo::test
