// The one place where an error becomes the text shown to the user.
#pragma once

#include <exception>
#include <string>

namespace vexo {

// In order: an AppError's message unchanged; a CloudError's text by its
// reason (its description when it has none); a UrlError's text by its code;
// a system error by its errno (permission, full disk, network texts); an
// error nested under another (std::throw_with_nested) that is a UrlError;
// otherwise the error's own description. Never fails; any thread.
std::string userFacingMessage(const std::exception& error);
// The same for a caught exception of any type.
std::string userFacingMessage(const std::exception_ptr& error);

}  // namespace vexo
