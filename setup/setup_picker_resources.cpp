// setuppicker's resources: its dialog (caption only, never shown) and icon.
#include "platform/win32/host.h"
#include "setup/resource.h"

namespace {

const DialogTemplateResource kDialogs[] = {
    {IDD_SETUPPICKER_DIALOG, u"setuppicker", 180, 60, u"MS Sans Serif", 8, 0, nullptr, 0},
};

}  // namespace

extern "C" const ModuleResources TvbModuleResources = {nullptr, 0, kDialogs, 1};
