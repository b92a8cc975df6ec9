#include "serving/core/util/file_system_operation.h"
// placeholder: implementation follows
