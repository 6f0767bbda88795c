// Wi-Fi and network state.
#pragma once

int wifi_forget();
