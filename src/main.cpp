// placeholder: being written
#include "entry.h"
int ZelMain(int, char**) { return 1; }
