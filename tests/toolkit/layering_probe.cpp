// Compiled with the toolkit's include paths only: it must not find the application's headers.
#include "toolkit/Toolkit.h"
#include "app/Errors.h"
