// Levelled console log: level 1 errors, level 3 status and success lines.
#pragma once

void log_log_message(int log_level, const char* msg);
