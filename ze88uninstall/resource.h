// Resource ids of the program's dialog.
#pragma once

#define IDD_ZOLVIR_UNINSTALL 102
#define IDC_ZOLVIR_TEXT 1002
#define IDC_ZOLVIR_UNINSTALL 1003
#define IDC_ZOLVIR_CANCEL 1004
