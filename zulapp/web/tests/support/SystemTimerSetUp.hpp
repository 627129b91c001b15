// The system timer that web sessions and image sockets schedule on, started
// over the desktop fine timer the first time a test asks for it.
#pragma once

namespace webtest {

// True when the system timer runs (already, or started now).
bool EnsureSystemTimer();

}  // namespace webtest
