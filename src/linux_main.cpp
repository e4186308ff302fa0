// Process entry on Linux: the tray shell, as WinMain is on Windows.

#include "platform/standard_descriptors.h"
#include "tray/tray_shell.h"

int main() {
    open_null_on_closed_standard_descriptors();
    return run_tray_shell(nullptr, nullptr, nullptr, 0);
}
