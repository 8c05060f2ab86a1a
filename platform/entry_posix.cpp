#include "entry.h"

int main(int argc, char** argv) { return ZelMain(argc, argv); }
