#include "serving/core/util/option_parser.h"
// placeholder: implementation follows
