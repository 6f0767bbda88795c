#include "net/wifi.h"

// Forgetting the network needs the Wi-Fi module, which comes with the network work.
int wifi_forget() { return 0; }
