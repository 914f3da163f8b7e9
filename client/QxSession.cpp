#include "QxSession.h"
