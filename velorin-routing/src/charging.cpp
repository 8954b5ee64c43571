#include "charging.h"
