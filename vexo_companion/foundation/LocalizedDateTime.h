// A moment as the interface shows it.
#pragma once

#include <string>

namespace vexo {

// The moment `secondsSince1970` with the abbreviated date style and the
// standard time style of the interface locale (LocalizationState): "Nov 14,
// 2023, 10:13:20 PM" in English, "2023年11月14日 22:13:20" in Simplified
// Chinese for China. ICU's medium date and medium time are these styles
// (the short ones give a numeric date without seconds). The locale's own
// calendar applies, and the time zone in force at the call (TZ or the
// system's zone, read again each time). An empty text when ICU cannot
// format. Any thread; never throws.
std::string localizedDateTime(double secondsSince1970);

}  // namespace vexo
