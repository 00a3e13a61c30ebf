// The network configuration objects (netcfgx): the INetCfg root with its write lock, the
// components (services, protocols, clients, adapters), their classes and the class setup that
// removes them. Programs create the root with CoCreateInstance(CLSID_CNetCfg, ..., IID_INetCfg).
#pragma once

#include <objbase.h>
#include <windows.h>

// Declares the COM contract through which a program reads and changes the machine's network
// components; the interfaces hold pure virtual methods and no state. A caller that means to change
// something queries the root for INetCfgLock and takes the write lock before it calls Initialize.
// From the root it reaches a component by inf id or by enumeration, or asks for a class's setup
// interface to install and remove. Apply makes the changes permanent and Cancel drops them;
// Uninitialize and ReleaseWriteLock then undo the opening steps in reverse order.
DEFINE_GUID(CLSID_CNetCfg, 0x5B035261L, 0x40F9, 0x11D1, 0xAA, 0xEC, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);
DEFINE_GUID(IID_INetCfg, 0xC0E8AE93L, 0x306E, 0x11D1, 0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);
DEFINE_GUID(IID_INetCfgLock, 0xC0E8AE9FL, 0x306E, 0x11D1, 0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);
DEFINE_GUID(IID_INetCfgComponent, 0xC0E8AE99L, 0x306E, 0x11D1, 0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);
DEFINE_GUID(IID_INetCfgClass, 0xC0E8AE97L, 0x306E, 0x11D1, 0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);
DEFINE_GUID(IID_INetCfgClassSetup, 0xC0E8AE9DL, 0x306E, 0x11D1, 0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);
DEFINE_GUID(IID_IEnumNetCfgComponent, 0xC0E8AE92L, 0x306E, 0x11D1, 0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);

// MAKE_HRESULT puts the severity in bit 31 and the facility from bit 16 up, so this is 0x8004A020.
// NETCFG_S_REBOOT uses the same code 0xA020 with success severity and becomes 0x0004A020, so
// compare whole values, not the low word.
#define NETCFG_E_ALREADY_INITIALIZED MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0xA020)
#define NETCFG_E_NOT_INITIALIZED MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0xA021)
#define NETCFG_E_IN_USE MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0xA022)
#define NETCFG_E_NO_WRITE_LOCK MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0xA024)
#define NETCFG_E_NEED_REBOOT MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0xA025)
// Passes SUCCEEDED, so a caller that tests nothing more misses the request to restart.
#define NETCFG_S_REBOOT MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_ITF, 0xA020)
#define NETCFG_S_STILL_REFERENCED MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_ITF, 0xA023)

struct INetCfgComponent;
struct IEnumNetCfgComponent;

// On whose behalf a component is installed or removed.
typedef enum tagOBO_TOKEN_TYPE {
  OBO_USER = 1,
  OBO_COMPONENT = 2,
  OBO_SOFTWARE = 3,
} OBO_TOKEN_TYPE;

typedef struct tagOBO_TOKEN {
  // Selects the fields that count: OBO_COMPONENT goes with pncc, OBO_SOFTWARE with the
  // manufacturer, product and display name strings, and OBO_USER needs none of them.
  OBO_TOKEN_TYPE Type;
  INetCfgComponent *pncc;
  LPCWSTR pszwManufacturer;
  LPCWSTR pszwProduct;
  LPCWSTR pszwDisplayName;
  BOOL fRegistered;
} OBO_TOKEN;

// The order of the methods is the binary interface: IUnknown takes vtable slots 0 to 2, so
// Initialize is slot 3. Inserting or moving a method would send callers built earlier to the wrong
// one.
struct INetCfg : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Initialize(PVOID pvReserved) = 0;
  virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
  virtual HRESULT STDMETHODCALLTYPE Apply() = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumComponents(const GUID *pguidClass,
                                                   IEnumNetCfgComponent **ppenumComponent) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR pszwInfId,
                                                  INetCfgComponent **pComponent) = 0;
  // riid picks the view of the class: IID_INetCfgClass to look components up,
  // IID_INetCfgClassSetup to install or remove them.
  virtual HRESULT STDMETHODCALLTYPE QueryNetCfgClass(const GUID *pguidClass, REFIID riid,
                                                     void **ppvObject) = 0;
};

struct INetCfgLock : public IUnknown {
  // Waits up to cmsTimeout milliseconds. S_FALSE means that another client holds the lock, so
  // SUCCEEDED alone does not prove ownership; the last parameter then names the holder.
  virtual HRESULT STDMETHODCALLTYPE AcquireWriteLock(DWORD cmsTimeout,
                                                     LPCWSTR pszwClientDescription,
                                                     LPWSTR *ppszwClientDescription) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseWriteLock() = 0;
  virtual HRESULT STDMETHODCALLTYPE IsWriteLocked(LPWSTR *ppszwClientDescription) = 0;
};

struct INetCfgComponent : public IUnknown {
  // The returned string is allocated for the caller, who frees it with CoTaskMemFree; the other
  // LPWSTR * results of this interface follow the same rule.
  virtual HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR *ppszwDisplayName) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR pszwDisplayName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpText(LPWSTR *pszwHelpText) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR *ppszwId) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCharacteristics(LPDWORD pdwCharacteristics) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInstanceGuid(GUID *pGuid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPnpDevNodeId(LPWSTR *ppszwDevNodeId) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClassGuid(GUID *pGuid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBindName(LPWSTR *ppszwBindName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceStatus(ULONG *pulStatus) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenParamKey(HKEY *phkey) = 0;
  virtual HRESULT STDMETHODCALLTYPE RaisePropertyUi(HWND hwndParent, DWORD dwFlags,
                                                    IUnknown *punkContext) = 0;
};

struct IEnumNetCfgComponent : public IUnknown {
  // Follows the COM enumerator convention: S_FALSE when fewer than celt items were left, with the
  // number delivered in *pceltFetched. Each pointer delivered carries a reference that the caller
  // releases.
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, INetCfgComponent **rgelt,
                                         ULONG *pceltFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumNetCfgComponent **ppenum) = 0;
};

struct INetCfgClass : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR pszwInfId,
                                                  INetCfgComponent **ppnccItem) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumComponents(IEnumNetCfgComponent **ppenumComponent) = 0;
};

struct INetCfgClassSetup : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SelectAndInstall(HWND hwndParent, OBO_TOKEN *pOboToken,
                                                     INetCfgComponent **ppnccItem) = 0;
  virtual HRESULT STDMETHODCALLTYPE Install(LPCWSTR pszwInfId, OBO_TOKEN *pOboToken,
                                            DWORD dwSetupFlags, DWORD dwUpgradeFromBuildNo,
                                            LPCWSTR pszwAnswerFile, LPCWSTR pszwAnswerSections,
                                            INetCfgComponent **ppnccItem) = 0;
  // NETCFG_S_STILL_REFERENCED is a success code, yet it means that others still need the
  // component; pmszwRefs then receives their descriptions.
  virtual HRESULT STDMETHODCALLTYPE DeInstall(INetCfgComponent *pComponent, OBO_TOKEN *pOboToken,
                                              LPWSTR *pmszwRefs) = 0;
};
