#include "autoswitch/OpenFocusSource.h"

#include "foundation/AppError.h"
#include "foundation/Localization.h"

namespace vexo {

FocusSourceAttach connectFocusSource() {
  try {
    return connectX11FocusSource();
  } catch (const FocusSourceUnavailable& unavailable) {
    switch (unavailable.reason()) {
      case FocusSourceUnavailable::Reason::wayland:
        throw AppError(localizedString(
            "autoSwitchNeedsX11Session",
            "Auto-switch follows windows through X11 and cannot work in a Wayland session. Use an X11 session to turn it on."));
      case FocusSourceUnavailable::Reason::noDisplay:
        throw AppError(localizedString("autoSwitchNoDisplay",
                                       "Auto-switch needs an X11 display to follow windows, and none is set (DISPLAY)."));
      case FocusSourceUnavailable::Reason::cannotConnect:
        break;
    }
    throw AppError(localizedFormat("autoSwitchCannotConnectToDisplay",
                                   "Auto-switch cannot connect to the X11 display %@.", unavailable.display()));
  }
}

std::unique_ptr<FocusSource> openFocusSource(EventLoop& loop) { return connectFocusSource()(loop); }

}  // namespace vexo
