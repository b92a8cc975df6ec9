#include "serving/core/version_control/model.h"
// placeholder: implementation follows
