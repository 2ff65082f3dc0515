// norvane: the desktop program. Everything lives in shell.cpp.
#include "apps/desktop/shell.h"

int main(int argc, char** argv) { return norvane::desktop::run_shell(argc, argv); }
