// Stand-in for builds without SRT: its rows say so instead of measuring.

#include "bench/endpoint.h"

namespace bench {

std::unique_ptr<CBenchEndpoint> MakeSrtEndpoint(const EndpointSpec&, NetAddress, NetAddress,
                                                CBenchEndpoint::DataHandler, std::string* pNote) {
    *pNote = "SRT not available (tools/install-deps installs libsrt-openssl-dev)";
    return nullptr;
}

}  // namespace bench
