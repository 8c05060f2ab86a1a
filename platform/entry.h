// The program's entry: the platform's own main hands the command line over as UTF-8.
#pragma once

int ZelMain(int argc, char** argv);
