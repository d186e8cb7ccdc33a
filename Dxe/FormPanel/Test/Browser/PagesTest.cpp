#include "BrowserFixture.h"
