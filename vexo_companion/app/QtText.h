// Our UTF-8 strings as Qt's strings, for the widgets' files.
#pragma once

#include <QString>

#include <string>

namespace vexo {

inline QString qt(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace vexo
