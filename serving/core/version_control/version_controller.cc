#include "serving/core/version_control/version_controller.h"
// placeholder: implementation follows
