// Stand-in for builds without ENet: its rows say so instead of measuring.

#include "bench/endpoint.h"

namespace bench {

std::unique_ptr<CBenchEndpoint> MakeEnetEndpoint(const EndpointSpec&, NetAddress, NetAddress,
                                                 CBenchEndpoint::DataHandler, std::string* pNote) {
    *pNote = "ENet not available";
    return nullptr;
}

}  // namespace bench
