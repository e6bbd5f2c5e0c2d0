// A test's own X client connection to the display DISPLAY names.
#pragma once

#include <xcb/xcb.h>

namespace vexo::test {

struct XClientConnection {
  xcb_connection_t* connection;  // the caller disconnects it
  xcb_screen_t* screen;          // its default screen, owned by the connection
};

// Throws std::runtime_error when the server cannot be reached.
XClientConnection connectToTestDisplay();

// How many clients the server of DISPLAY has now, as X-Resource counts
// them (the question's own connection included). Throws
// std::runtime_error when the server cannot be reached or does not answer.
int connectedClients();

}  // namespace vexo::test
