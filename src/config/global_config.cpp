// placeholder
#include "config/global_config.h"
