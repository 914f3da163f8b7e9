#include "QxConsoleController.h"
