#pragma once

// The program's start without its main loop, for the window tests and the
// window benchmarks: TLS, the toolkit, and log messages to the error stream
// (a logged error must not open a box that waits for a user).

namespace test_support {

// False, with a line on the error stream, when the toolkit cannot start (no display).
bool start_toolkit(int& argc, char** argv);
// Drops what threads still post to the window, then ends the toolkit.
void stop_toolkit();

}  // namespace test_support
