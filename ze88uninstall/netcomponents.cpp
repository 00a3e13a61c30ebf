// Network components named by the configuration, removed through the network configuration
// objects: COM is initialised around each component, the write lock is asked for with a time-out
// and a lock that another program holds is reported to the user, who retries or skips.
#include "ze88uninstall/netcomponents.h"

#include <string.h>

// Walks the configured component ids and takes each through a complete cycle of its own: COM and
// the write lock are acquired, the component is found and deinstalled, the change is applied, and
// everything is given back. The lock and COM therefore never stay held from one component to the
// next. A successful acquire must be paired with one release call, because COM stays initialised
// in between. The context supplies the message texts and collects the restart flag, which is only
// ever set here, never cleared.
static const char kDefaultLockText[] =
    "Please close the following application and click 'Retry' to uninstall or click 'Cancel' to "
    "skip uninstallation:\n";
static const char kDefaultLockCaption[] = "Could not uninstall network service\\protocol";

int ZOLVIR_ShowNetCfgLockedMessage(ZOLVIR_UNINSTALL_CONTEXT *context, LPCWSTR holder) {
  // Without a configuration the answer is Cancel, which ends the caller's retry loop without a
  // prompt.
  if (context == NULL || context->Config == NULL) return IDCANCEL;
  const ZOLVIR_PRODUCT_CONFIG *config = context->Config;
  char text[ZOLVIR_NETCFG_MESSAGE_CHARS + 1];
  ZOLVIR_StrCopy(text, sizeof(text), config->NetLockText ? config->NetLockText : kDefaultLockText);
  // The holder's description is another program's text: converted whole, then cut to what
  // the buffer still holds.
  if (holder != NULL) {
    // With length -1 the returned size includes the terminator, so the allocation needs no extra
    // byte.
    int size = WideCharToMultiByte(CP_ACP, 0, holder, -1, NULL, 0, NULL, NULL);
    if (size > 0) {
      char *narrow = (char *)ZOLVIR_Alloc((size_t)size);
      if (narrow != NULL) {
        if (WideCharToMultiByte(CP_ACP, 0, holder, -1, narrow, size, NULL, NULL) > 0)
          ZOLVIR_StrAppend(text, sizeof(text), narrow);
        ZOLVIR_Free(narrow);
      }
    }
  }
  const char *caption = config->NetLockCaption ? config->NetLockCaption : kDefaultLockCaption;
  // Every result but Retry counts as Cancel, including the 0 of a message box that could not be
  // shown, so the lock loop cannot spin on it.
  return MessageBoxA(NULL, text, caption, MB_RETRYCANCEL) == IDRETRY ? IDRETRY : IDCANCEL;
}

HRESULT ZOLVIR_AcquireNetCfg(LPCWSTR clientName, INetCfg **netCfgOut,
                             ZOLVIR_UNINSTALL_CONTEXT *context) {
  *netCfgOut = NULL;
  HRESULT hr = CoInitialize(NULL);
  if (hr != S_OK) {
    // Already initialised on this thread (S_FALSE) still counts once and is given back.
    if (SUCCEEDED(hr)) CoUninitialize();
    return hr;
  }
  INetCfg *netCfg = NULL;
  hr = CoCreateInstance(CLSID_CNetCfg, NULL, CLSCTX_INPROC_SERVER, IID_INetCfg, (void **)&netCfg);
  if (FAILED(hr) || netCfg == NULL) {
    CoUninitialize();
    return FAILED(hr) ? hr : E_POINTER;
  }
  INetCfgLock *lock = NULL;
  hr = netCfg->QueryInterface(IID_INetCfgLock, (void **)&lock);
  if (FAILED(hr) || lock == NULL) {
    netCfg->Release();
    CoUninitialize();
    return FAILED(hr) ? hr : E_POINTER;
  }
  for (;;) {
    LPWSTR holder = NULL;
    hr = lock->AcquireWriteLock(ZOLVIR_NETCFG_LOCK_TIMEOUT, clientName, &holder);
    // The prompt appears only on S_FALSE. The holder text must live until the prompt returns and
    // is freed on each pass, since the next request may hand out a new one.
    int retry = hr == S_FALSE && ZOLVIR_ShowNetCfgLockedMessage(context, holder) == IDRETRY;
    CoTaskMemFree(holder);
    if (!retry) break;
  }
  // Only S_OK means the lock is ours; S_FALSE is the user's Cancel, anything else a failure.
  if (hr == S_OK) {
    hr = netCfg->Initialize(NULL);
    if (SUCCEEDED(hr)) {
      // This reference is the caller's; the local one is dropped below on success and failure
      // alike.
      netCfg->AddRef();
      *netCfgOut = netCfg;
      hr = S_OK;
    } else {
      lock->ReleaseWriteLock();
    }
  }
  lock->Release();
  netCfg->Release();
  // On success COM stays initialised for the caller, and ZOLVIR_ReleaseNetCfg balances it.
  if (hr != S_OK) CoUninitialize();
  return hr;
}

HRESULT ZOLVIR_ReleaseNetCfg(INetCfg *netCfg) {
  // Undoes the acquire in reverse: the configuration is uninitialised while the lock is still
  // held, and COM goes last, after the final Release.
  HRESULT hr = netCfg->Uninitialize();
  if (SUCCEEDED(hr)) {
    INetCfgLock *lock = NULL;
    hr = netCfg->QueryInterface(IID_INetCfgLock, (void **)&lock);
    if (SUCCEEDED(hr) && lock != NULL) {
      hr = lock->ReleaseWriteLock();
      lock->Release();
    }
  }
  netCfg->Release();
  CoUninitialize();
  return hr;
}

HRESULT ZOLVIR_UninstallNetComponent(LPCWSTR componentId, ZOLVIR_UNINSTALL_CONTEXT *context,
                                     int *restartNeeded) {
  INetCfg *netCfg = NULL;
  HRESULT hr = ZOLVIR_AcquireNetCfg(ZOLVIR_NETCFG_CLIENT_NAME, &netCfg, context);
  if (hr != S_OK) return hr;

  INetCfgComponent *component = NULL;
  INetCfgClass *netClass = NULL;
  INetCfgClassSetup *setup = NULL;
  // An id that is not installed gives S_FALSE, which skips the removal and is returned as a result
  // other than S_OK.
  hr = netCfg->FindComponent(componentId, &component);
  if (hr == S_OK && component == NULL) hr = E_POINTER;
  if (hr == S_OK) {
    GUID classGuid;
    hr = component->GetClassGuid(&classGuid);
    if (SUCCEEDED(hr))
      hr = netCfg->QueryNetCfgClass(&classGuid, IID_INetCfgClass, (void **)&netClass);
    if (SUCCEEDED(hr) && netClass == NULL) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = netClass->QueryInterface(IID_INetCfgClassSetup, (void **)&setup);
    if (SUCCEEDED(hr) && setup == NULL) hr = E_POINTER;
    if (SUCCEEDED(hr)) {
      OBO_TOKEN obo;
      memset(&obo, 0, sizeof(obo));
      obo.Type = OBO_USER;
      hr = setup->DeInstall(component, &obo, NULL);
      if (hr == S_OK || hr == NETCFG_S_REBOOT) {
        // Noted before Apply overwrites hr: if DeInstall asks for a restart and Apply returns
        // S_OK, the flag is 1 and the result S_OK.
        if (hr == NETCFG_S_REBOOT) *restartNeeded = 1;
        hr = netCfg->Apply();
        if (hr == NETCFG_S_REBOOT) {
          *restartNeeded = 1;
          // A pending restart still counts as removed; otherwise the caller would stop walking its
          // list.
          hr = S_OK;
        }
      }
    }
  }
  // The pointers start as NULL, so this cleanup fits whichever step failed. It must precede
  // ZOLVIR_ReleaseNetCfg, which shuts COM down.
  if (setup != NULL) setup->Release();
  if (netClass != NULL) netClass->Release();
  if (component != NULL) component->Release();
  ZOLVIR_ReleaseNetCfg(netCfg);
  return hr;
}

void ZOLVIR_UninstallNetComponents(ZOLVIR_UNINSTALL_CONTEXT *context) {
  const ZOLVIR_PRODUCT_CONFIG *config = context->Config;
  const WCHAR *const *lists[] = {config->NetComponentIds1, config->NetComponentIds2};
  for (const WCHAR *const *list : lists) {
    for (; list != NULL && *list != NULL; ++list) {
      // Leaves only the current list; the second is still walked after a failure in the first.
      if (ZOLVIR_UninstallNetComponent(*list, context, &context->RestartNeeded) != S_OK) break;
    }
  }
}
