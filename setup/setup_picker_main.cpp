// setuppicker's one application object; the framework's entry runs it.
#include "setup/setup_picker.h"

CSetupPickerApp theApp;
