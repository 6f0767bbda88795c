// The photometer front end.
#pragma once

int dazud_init();
