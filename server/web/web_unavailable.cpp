// The web port of a build without Boost.Beast: the option says the build
// lacks it before anything is served (see main.cpp), so nothing reaches
// serve_web.
#include "web_front.h"

bool web_built_in() { return false; }

std::unique_ptr<ByteStream> serve_web(std::unique_ptr<ByteStream>, bool, const WebSettings&,
                                      const Deadline&, std::size_t) {
    return nullptr;
}
