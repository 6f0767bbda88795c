#include "net/d2d.h"

// The reply builders come with the cloud connection work. Until then the
// caller's buffer is left as it was: the application core pre-fills it with
// a placeholder, so the stored reply says that no data reply exists yet.
int d2d_getdata(char*, int) { return 0; }

int d2d_getinfo(char*, int) { return 0; }
