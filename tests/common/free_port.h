#pragma once

namespace varnel {

// A UDP port on 127.0.0.1 that was free a moment ago, for a program under test that needs a
// fixed port number. Another process may take it before the caller binds it, so callers that
// start a server retry on "Address already in use".
int FreeUdpPort();

}  // namespace varnel
