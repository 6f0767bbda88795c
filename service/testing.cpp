#include "service/testing.h"

// The verification comes with the service modes.
int testing_verify_config(int) { return 0; }
