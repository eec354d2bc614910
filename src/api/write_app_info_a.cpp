#include "zentor/appinfo.h"
