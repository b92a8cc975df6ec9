#include "serving/core/serving_tensor.h"
// placeholder: implementation follows
