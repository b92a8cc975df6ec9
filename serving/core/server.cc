#include "serving/core/server.h"
// placeholder: implementation follows
