// Process entry on Linux: the tray shell, as WinMain is on Windows.

#include "tray/tray_shell.h"

int main() { return run_tray_shell(nullptr, nullptr, nullptr, 0); }
