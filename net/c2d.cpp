#include "net/c2d.h"

// The commands come with the cloud connection work; until then every
// message is ignored.
int c2d_process_command(const char*) { return -1; }
int c2d_set_defaults(const char*) { return 0; }
int c2d_update_firmware(const char*) { return -2; }
int c2d_copy_config_file(const char*) { return -2; }
