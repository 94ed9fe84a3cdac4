/*
 * Hands the command line to modemrun_main and returns its status.
 */
#include "modemrun.h"

int main(int argc, char** argv) { return modemrun_main(argc, argv); }
