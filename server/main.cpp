// tarvolin-server: the console server (HTTP on 127.0.0.1:3000, RTMP on 1935).

#include "server/run_server.hpp"

int main() {
#ifdef TARVOLIN_PACKAGED
    return tarvolin::server::run_console_server(true);
#else
    return tarvolin::server::run_console_server(false);
#endif
}
