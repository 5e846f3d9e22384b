/*
 * Sends and receives single datagrams on one bound UDP socket that the object owns from
 * constructor to destructor. Ordinary sends and receives go through the platform layer, while a
 * send with a chosen source address builds its own sendmsg call. Failures after construction come
 * back as false, without an exception.
 */
#include "tools/raw_udp.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

CRawUdpSocket::CRawUdpSocket(NetAddress addr, uint16_t nPort)
    : m_sock(platform::CreateDatagramSocket()) {
    if (m_sock == platform::INVALID_SOCKET) {
        throw std::system_error(errno, std::generic_category(), "raw socket");
    }
    platform::SetBroadcast(m_sock);
    platform::SetReceiveBufferSize(m_sock, 4 * 1024 * 1024);
    if (!platform::Bind(m_sock, addr.ToSocketAddress(nPort))) {
        // The destructor does not run when a constructor throws, so the socket is closed here;
        // errno is saved first because closing may overwrite it.
        int nError = errno;
        platform::CloseSocket(m_sock);
        throw std::system_error(nError, std::generic_category(),
                                "raw socket bind " + AddressText(addr));
    }
}

CRawUdpSocket::~CRawUdpSocket() {
    platform::CloseSocket(m_sock);
}

bool CRawUdpSocket::SendTo(const void* pData, size_t nBytes, NetAddress addr, uint16_t nPort) {
    return platform::SendTo(m_sock, pData, nBytes, addr.ToSocketAddress(nPort)) ==
           static_cast<ssize_t>(nBytes);
}

bool CRawUdpSocket::SendFrom(const void* pData, size_t nBytes, NetAddress addrFrom, NetAddress addr,
                             uint16_t nPort) {
    sockaddr_in to = addr.ToSocketAddress(nPort);
    iovec iov{const_cast<void*>(pData), nBytes};
    // The control buffer must be aligned for the cmsghdr written into it, and CMSG_SPACE includes
    // the padding that CMSG_LEN leaves out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* pCmsg = CMSG_FIRSTHDR(&msg);
    pCmsg->cmsg_level = IPPROTO_IP;
    pCmsg->cmsg_type = IP_PKTINFO;
    pCmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info;
    std::memset(&info, 0, sizeof(info));
    // On sending, Linux takes the source address from ipi_spec_dst; the zero interface index
    // leaves the choice of interface to routing.
    info.ipi_spec_dst.s_addr = addrFrom.NetworkOrder();
    std::memcpy(CMSG_DATA(pCmsg), &info, sizeof(info));
    return sendmsg(m_sock, &msg, 0) == static_cast<ssize_t>(nBytes);
}

bool CRawUdpSocket::Receive(RawDatagram* pDatagram, unsigned nTimeoutMs) {
    if (platform::WaitReadable(m_sock, nTimeoutMs) != 1)
        return false;
    // Larger than any IPv4 UDP payload (65507 bytes), so nothing is cut off; the vector shrinks to
    // the real length below. An empty datagram yields true with empty data.
    pDatagram->data.resize(65536);
    sockaddr_in from;
    ssize_t n =
        platform::ReceiveFrom(m_sock, pDatagram->data.data(), pDatagram->data.size(), &from);
    if (n < 0)
        return false;
    pDatagram->data.resize(static_cast<size_t>(n));
    pDatagram->from = NetAddress(from);
    return true;
}
