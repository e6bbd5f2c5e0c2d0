// Thrown by long operations that noticed a stop request.
#pragma once

#include <exception>

namespace vexo {

// Never shown to the user: callers that show errors drop it silently.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace vexo
