// Stand-in for builds without UDT4: its rows say so instead of measuring.

#include "bench/endpoint.h"

namespace bench {

std::unique_ptr<CBenchEndpoint> MakeUdtEndpoint(const EndpointSpec&, NetAddress, NetAddress,
                                                CBenchEndpoint::DataHandler, std::string* pNote) {
    *pNote = "UDT4 not available (tools/install-deps installs libudt-dev)";
    return nullptr;
}

}  // namespace bench
