// The traceback entry that points a failed initialisation at the module's source.
#ifndef VOSTRIMEL_TRACEBACK_ENTRY_H
#define VOSTRIMEL_TRACEBACK_ENTRY_H

void record_traceback_entry(const char *filename);

#endif
