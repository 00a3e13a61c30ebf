// The uninstaller's network step against the system's own network configuration objects, for
// the Wine test: takes the write lock, initialises and releases the configuration, then removes
// the component named on the command line, printing each step's HRESULT and whether a restart
// was asked for.
//   netstep.exe <component id>
// The uninstaller's own routines are linked in; the built-in configuration names no components,
// so the run's step alone would not reach the objects.
#include <windows.h>

#include <stdio.h>

#include "ze88uninstall/netcomponents.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: netstep <component id>\n");
    return 100;
  }
  WCHAR id[256];
  if (MultiByteToWideChar(CP_ACP, 0, argv[1], -1, id, 256) == 0) return 101;
  ZOLVIR_UNINSTALL_CONTEXT context;
  memset(&context, 0, sizeof(context));
  context.Config = &ZOLVIR_BuiltInConfig;

  INetCfg *netCfg = NULL;
  HRESULT hr = ZOLVIR_AcquireNetCfg(ZOLVIR_NETCFG_CLIENT_NAME, &netCfg, &context);
  printf("acquire 0x%08lx\n", (unsigned long)hr);
  if (hr == S_OK) printf("release 0x%08lx\n", (unsigned long)ZOLVIR_ReleaseNetCfg(netCfg));
  int restart = 0;
  hr = ZOLVIR_UninstallNetComponent(id, &context, &restart);
  printf("uninstall 0x%08lx restart %d\n", (unsigned long)hr, restart);
  // COM is given back by every path: a fresh initialisation is the first again.
  hr = CoInitialize(NULL);
  printf("balanced %d\n", hr == S_OK);
  if (SUCCEEDED(hr)) CoUninitialize();
  return 0;
}
