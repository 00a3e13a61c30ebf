// Network components: the services, protocols and clients the configuration names, removed
// through the system's network configuration objects.
#pragma once

#include <objbase.h>
#include <netcfgx.h>

#include "ze88uninstall/uninstall.h"

// The name the uninstaller gives when it asks for the network configuration's write lock.
#define ZOLVIR_NETCFG_CLIENT_NAME L"ZOLVIR_SERVICE_PROTOCOL_INSTALLER_UNINSTALLER"
// How long one request for the write lock waits, in milliseconds.
#define ZOLVIR_NETCFG_LOCK_TIMEOUT 5000
// The lock-conflict message is built in a buffer of this many characters and its NUL.
#define ZOLVIR_NETCFG_MESSAGE_CHARS 1023

// Removes one component and applies the change; S_OK when it was removed. A removal that needs a
// restart sets *restartNeeded.
HRESULT ZOLVIR_UninstallNetComponent(LPCWSTR componentId, ZOLVIR_UNINSTALL_CONTEXT *context,
                                     int *restartNeeded);
// On S_OK: an initialised INetCfg holding the write lock, with one reference for the caller.
HRESULT ZOLVIR_AcquireNetCfg(LPCWSTR clientName, INetCfg **netCfg,
                             ZOLVIR_UNINSTALL_CONTEXT *context);
// Uninitialises, gives the lock back, releases the object and COM.
HRESULT ZOLVIR_ReleaseNetCfg(INetCfg *netCfg);
// Asks the user to close the program holding the lock: IDRETRY or IDCANCEL.
int ZOLVIR_ShowNetCfgLockedMessage(ZOLVIR_UNINSTALL_CONTEXT *context, LPCWSTR holder);
// The removal's last step: each configured list in turn, each walked until an id fails.
void ZOLVIR_UninstallNetComponents(ZOLVIR_UNINSTALL_CONTEXT *context);
