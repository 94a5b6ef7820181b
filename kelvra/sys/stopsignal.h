// Stopping on SIGTERM, SIGINT and SIGHUP at a point of the program's
// choosing: the first such signal only asks to stop, so that the output
// ends after a whole line; the program then ends by that signal, with its
// default action (status 128 + signal to a shell). A second one ends the
// process at once. A signal ignored when the program started stays ignored.
#pragma once

// Installs the handlers; before any thread starts.
void Sys_CatchStopSignals();

// The signal that asked to stop, or 0. Cheap: a relaxed atomic load.
int Sys_StopSignal();

// Ends the process by the signal that asked to stop (which must be set).
[[noreturn]] void Sys_EndBySignal();
