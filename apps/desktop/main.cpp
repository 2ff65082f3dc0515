// norvane: the desktop program; its GTK host is shell.cpp, its flow
// shell_flow.cpp.
#include "apps/desktop/shell.h"

int main(int argc, char** argv) { return norvane::desktop::run_shell(argc, argv); }
